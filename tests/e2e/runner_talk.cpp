// The process object's events and its newer interfaces from C++:
//   runner_talk.exe events       real sinks through IConnectionPointContainer / Advise: lines in
//                                order, Exited last and once, a sink that fails is dropped, a sink
//                                whose process is killed mid-stream is dropped, the others go on;
//                                a zero-length write is not the output's end (Run, Wait,
//                                ReadLine, the events); the shipped interfaces still answer early-bound calls beside the
//                                newer ones; a named InputText for Start is error 5
//   runner_talk.exe sink-child H (helper) unmarshals the process object from the hex H, advises a
//                                sink of its own and waits to be killed
// The client is in the multithreaded apartment: its sinks are called on RPC threads, so a wait
// here needs no message loop.
#include "tests/e2e/runner_events_support.h"

#include <ocidl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cwchar>
#include <memory>
#include <mutex>

using namespace clients;

namespace {

// An events sink: records each event as text ("out:<line>", "err:<line>", "exit:<code>").
class Sink final : public SinkBase {
public:
    explicit Sink(HRESULT answer = S_OK, DWORD pauseMs = 0) : answer_(answer), pauseMs_(pauseMs) {}

    // Lives on the stack of the test, longer than any connection.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*,
                                     EXCEPINFO*, UINT*) override {
        if (pauseMs_) ::Sleep(pauseMs_);
        const std::wstring event = EventText(id, params);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(event);
        }
        changed_.notify_all();
        return answer_;
    }

    std::vector<std::wstring> events() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // Waits until the sink has seen Exited, up to the limit.
    bool WaitForExited(DWORD limitMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(limitMs), [this] {
            for (const std::wstring& event : events_) {
                if (event.rfind(L"exit:", 0) == 0) return true;
            }
            return false;
        });
    }
    size_t WaitForCount(size_t count, DWORD limitMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(limitMs),
                          [&] { return events_.size() >= count; });
        return events_.size();
    }

private:
    const HRESULT answer_;
    const DWORD pauseMs_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::wstring> events_;
};

std::vector<std::wstring> Only(const std::vector<std::wstring>& events, const wchar_t* prefix) {
    std::vector<std::wstring> kept;
    for (const std::wstring& event : events) {
        if (event.rfind(prefix, 0) == 0) kept.push_back(event);
    }
    return kept;
}

std::wstring Joined(const std::vector<std::wstring>& events) {
    std::wstring text;
    for (const std::wstring& event : events) text += (text.empty() ? L"" : L"|") + event;
    return text;
}

// ---- the cases ----------------------------------------------------------------------------------

// Lines in order on each stream, the partial last line too, Exited last and once.
void EventsInOrder(_morvaneRunner2& runner, Checks& checks) {
    ComPtr<_RunnerProcess2> process =
        StartHeld(runner, L"lines 40 2 err first errhex 0d0a err second out partial exit 3", true);
    if (!checks.Check(static_cast<bool>(process), "Start with SeparateErrors")) return;
    Sink sink;
    Connection connection(*process.get(), sink);
    if (!checks.Status(connection.status(), S_OK, "Advise through the connection point")) return;
    process->CloseInput();
    VARIANT_BOOL ended = VARIANT_FALSE;
    process->Wait(30, &ended);
    checks.Check(ended == VARIANT_TRUE, "the program ends");
    checks.Check(sink.WaitForExited(20000), "Exited arrives");
    const std::vector<std::wstring> events = sink.events();
    std::wstring expected = L"out:stdin 0";
    for (int i = 0; i < 40; ++i) expected += L"|out:line " + std::to_wstring(i);
    expected += L"|out:partial";
    checks.Equal(Joined(Only(events, L"out:")), expected, "OutputLine: every line, in order, the partial last one too");
    checks.Equal(Joined(Only(events, L"err:")), L"err:first|err:second", "ErrorLine: the error stream's lines");
    checks.Equal(Joined(Only(events, L"exit:")), L"exit:3", "Exited once, with the exit code");
    checks.Equal(events.empty() ? L"" : events.back(), L"exit:3", "Exited comes last");
}

// A sink that fails is dropped after its first event; the other sink sees everything.
void FailingSinkIsDropped(_morvaneRunner2& runner, Checks& checks) {
    ComPtr<_RunnerProcess2> process = StartHeld(runner, L"lines 20 2", false);
    if (!process) return;
    Sink failing(E_FAIL);
    Sink healthy;
    Connection first(*process.get(), failing);
    Connection second(*process.get(), healthy);
    process->CloseInput();
    checks.Check(healthy.WaitForExited(30000), "the healthy sink gets Exited");
    checks.Equal(static_cast<long long>(failing.events().size()), 1,
                 "the failing sink is dropped after the event it failed");
    checks.Equal(static_cast<long long>(Only(healthy.events(), L"out:").size()), 21,
                 "the healthy sink gets every line");
    BSTR output = nullptr;
    process->get_Output(&output);
    checks.Check(Bstr::Attach(output).view().find(L"line 19") != std::wstring_view::npos,
                 "the run's output is whole");
}

// A sink in another client process that is killed while lines arrive: it is dropped, the
// program is not slowed into a stop, and this client's sink sees everything.
void KilledSinkIsDropped(_morvaneRunner2& runner, Checks& checks) {
    ComPtr<_RunnerProcess2> process = StartHeld(runner, L"lines 60 20", false);
    if (!process) return;
    Sink healthy;
    Connection connection(*process.get(), healthy);
    const std::wstring marshalled = MarshalToHex(process.get(), IID__RunnerProcess2);
    const std::wstring readyName = L"Local\\morvane-talk-sink-" + std::to_wstring(::GetCurrentProcessId());
    UniqueHandle ready(::CreateEventW(nullptr, /*bManualReset=*/TRUE, /*bInitialState=*/FALSE, readyName.c_str()));
    UniqueHandle child = StartThisProgram(L"sink-child " + readyName + L" " + marshalled);
    if (!checks.Check(child.valid(), "a second client for the sink")) return;
    checks.Check(::WaitForSingleObject(ready.get(), 30000) == WAIT_OBJECT_0,
                 "the second client's sink is advised");
    process->CloseInput();
    healthy.WaitForCount(10, 20000);
    ::TerminateProcess(child.get(), 9);  // mid-stream
    checks.Check(healthy.WaitForExited(60000), "this client's sink still gets Exited");
    checks.Equal(static_cast<long long>(Only(healthy.events(), L"out:").size()), 61,
                 "and every line");
    VARIANT_BOOL running = VARIANT_TRUE;
    checks.Status(process->get_Running(&running), S_OK, "the server still serves the process object");
}

// A zero-length write between two writes is not the output's end: a reader that takes a read
// of 0 bytes for the pipe's end loses what comes after it. Every way of taking the output sees
// all of it: Run, Start and Wait, ReadLine, the events.
void ZeroLengthWriteIsNotTheEnd(_morvaneRunner2& runner, Checks& checks) {
    const std::wstring verbs = L"out a sleep 300 empty sleep 300 out b";
    const Bstr command(Probe(verbs));
    ComPtr<_RunResult2> result;
    VARIANT omitted = Omitted();
    checks.Status(runner.Run(Text(command), 30, nullptr, nullptr, omitted, omitted, omitted,
                             result.receive()),
                  S_OK, "Run of a program with a zero-length write");
    if (result) {
        BSTR output = nullptr;
        result->get_Output(&output);
        checks.Equal(Bstr::Attach(output).view(), L"ab", "Run: the output goes on after a zero-length write");
    }
    ComPtr<_RunnerProcess2> process = StartHeld(runner, verbs, false);
    if (!checks.Check(static_cast<bool>(process), "Start of a program with a zero-length write")) return;
    Sink sink;
    Connection connection(*process.get(), sink);
    checks.Status(connection.status(), S_OK, "Advise");
    process->CloseInput();
    std::wstring lines;
    for (int read = 0; read < 3; ++read) {  // "stdin 0", "ab", then "" at the end
        Variant line;
        checks.Status(process->ReadLine(30, line.get()), S_OK, "ReadLine");
        if (line.get()->vt == VT_BSTR) lines += L"[" + std::wstring(os::ViewOf(line.get()->bstrVal)) + L"]";
    }
    checks.Equal(lines, L"[stdin 0][ab][]", "ReadLine: the line goes on after a zero-length write");
    VARIANT_BOOL ended = VARIANT_FALSE;
    process->Wait(30, &ended);
    checks.Check(ended == VARIANT_TRUE, "Wait: the program and its output end");
    BSTR output = nullptr;
    process->get_Output(&output);
    checks.Equal(Bstr::Attach(output).view(), L"stdin 0\nab", "Start and Wait: Output goes on after a zero-length write");
    checks.Check(sink.WaitForExited(20000), "Exited arrives");
    checks.Equal(Joined(Only(sink.events(), L"out:")), L"out:stdin 0|out:ab",
                 "OutputLine: the line goes on after a zero-length write");
}

// The shipped interfaces answer beside the newer ones, with their own slots.
void ShippedInterfacesStillAnswer(_morvaneRunner2& runner, Checks& checks) {
    ComPtr<_morvaneRunner> shipped;
    checks.Status(runner.QueryInterface(IID__morvaneRunner, reinterpret_cast<void**>(shipped.receive())),
                  S_OK, "the object still answers _morvaneRunner");
    if (!shipped) return;
    const Bstr command(Probe(L"out old-slot exit 4"));
    ComPtr<_RunResult> result;
    checks.Status(shipped->Run(Text(command), 0, nullptr, nullptr, result.receive()), S_OK,
                  "Run through the shipped vtable slot, with its shipped parameters");
    if (!result) return;
    BSTR output = nullptr;
    LONG code = 0;
    result->get_Output(&output);
    result->get_ExitCode(&code);
    checks.Equal(Bstr::Attach(output).view(), L"old-slot", "its output");
    checks.Equal(code, 4, "its exit code");
    ComPtr<_RunResult2> newer;
    checks.Status(result->QueryInterface(IID__RunResult2, reinterpret_cast<void**>(newer.receive())),
                  S_OK, "its result answers the newer interface too");
}

// Late-bound, as VBA passes named arguments: InputText named for Start is error 5.
void InputTextForStartIsError5(_morvaneRunner2& runner, Checks& checks) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"Start"), const_cast<LPOLESTR>(L"InputText")};
    DISPID ids[2] = {};
    checks.Status(runner.GetIDsOfNames(IID_NULL, names, 2, LOCALE_USER_DEFAULT, ids), S_OK,
                  "Start with a named InputText is looked up");
    const Bstr command(Probe(L"exit 0"));
    const Bstr input(L"x");
    VARIANT arguments[2] = {Text(input), Text(command)};  // named first, positional last
    DISPID named[1] = {ids[1]};
    DISPPARAMS params = {arguments, named, 2, 1};
    Variant result;
    ExcepInfo exception;
    const size_t mark = LogMark();
    const HRESULT hr = runner.Invoke(ids[0], IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                                     result.get(), exception.get(), nullptr);
    checks.Status(hr, DISP_E_EXCEPTION, "Start with InputText fails");
    checks.Status(exception.info().scode, static_cast<HRESULT>(0x800A0005), "with error 5");
    for (const std::wstring& entry : EntriesSince(mark)) {
        checks.Check(entry.find(L"strCmd") == std::wstring::npos, "nothing is started");
    }
}

int Events() {
    Checks checks;
    ComApartment apartment(COINIT_MULTITHREADED);
    ComPtr<_morvaneRunner2> runner = CreateRunner(checks);
    if (!runner) return checks.Finish();
    EventsInOrder(*runner.get(), checks);
    FailingSinkIsDropped(*runner.get(), checks);
    KilledSinkIsDropped(*runner.get(), checks);
    ZeroLengthWriteIsNotTheEnd(*runner.get(), checks);
    ShippedInterfacesStillAnswer(*runner.get(), checks);
    InputTextForStartIsError5(*runner.get(), checks);
    return checks.Finish();
}

// The second client: a slow sink of its own on the process object, until it is killed.
int SinkChild(const std::wstring& readyName, const std::wstring& marshalled) {
    ComApartment apartment(COINIT_MULTITHREADED);
    ComPtr<IUnknown> process = UnmarshalFromHex(marshalled);
    if (!process) return 2;
    Sink slow(S_OK, /*pauseMs=*/200);
    Connection connection(*process.get(), slow);
    if (FAILED(connection.status())) return 3;
    UniqueHandle ready(::OpenEventW(EVENT_MODIFY_STATE, FALSE, readyName.c_str()));
    ::SetEvent(ready.get());
    ::Sleep(120000);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"events") return Events();
    if (mode == L"sink-child" && argc == 4) return SinkChild(argv[2], argv[3]);
    std::fprintf(stderr, "usage: runner_talk.exe events\n");
    return 2;
}
