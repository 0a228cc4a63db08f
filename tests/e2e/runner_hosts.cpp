// The process object's events as VBA's WithEvents and the script hosts use them: the sink lives
// in the client's own single-threaded apartment and is called between that thread's messages.
//   runner_hosts.exe release-in-exited  the Exited handler unadvises and releases the object
//                                       (examples/TalkExample.cls): back within 1 s, the tree
//                                       gone, the server still serving, then leaving
//   runner_hosts.exe refusing           a sink that answers RPC_E_CALL_REJECTED (a busy host)
//                                       for its first 1.5 s gets every line in order, then Exited
//   runner_hosts.exe stalled-client     two clients' sinks on one process object, the other one
//                                       not dispatching for 10 s: each line here within 1 s
//   runner_hosts.exe release-elsewhere  another thread releases the object while a handler runs:
//                                       back at once, the tree gone, no event after the one in
//                                       progress, the sink let go
//   runner_hosts.exe connection-point   EnumConnectionPoints finds the point; Advise and Unadvise
//                                       answer as documented; a sink without line handlers and
//                                       one advised after the end hear Exited
//   runner_hosts.exe first-lines        a program that writes three lines at once, then waits: a
//                                       sink advised once they are in Output, one advised later
//                                       and one after the end each hear all of them, then Exited
//   runner_hosts.exe stalled-sink E H   (helper) the second client of stalled-client
#include "tests/e2e/runner_events_support.h"

#include <olectl.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

using namespace clients;

namespace {

double MillisecondsSince(LONGLONG counter) {
    LARGE_INTEGER now;
    LARGE_INTEGER frequency;
    ::QueryPerformanceCounter(&now);
    ::QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart - counter) * 1000.0 /
           static_cast<double>(frequency.QuadPart);
}

// Serves this thread's messages, and with them the calls into its apartment, until `done` or
// the limit; whether `done` came.
bool PumpUntil(const std::function<bool()>& done, DWORD limitMs) {
    const ULONGLONG end = ::GetTickCount64() + limitMs;
    for (;;) {
        MSG message;
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        if (done()) return true;
        const ULONGLONG now = ::GetTickCount64();
        if (now >= end) return false;
        ::MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(std::min<ULONGLONG>(50, end - now)),
                                      QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
}

// A sink of this thread's apartment. Each event ("out:<line>", "err:<line>", "exit:<code>") is
// answered by the handler (S_OK without one); the ones it took are kept with their arrival.
class StaSink final : public SinkBase {
public:
    using Handler = std::function<HRESULT(const std::wstring& event)>;
    explicit StaSink(Handler handler = nullptr, bool answersEvents = true)
        : SinkBase(answersEvents), handler_(std::move(handler)) {}

    // On the test's stack: the count tells whether the server still holds it.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override { return --references_; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*,
                                     EXCEPINFO*, UINT*) override {
        LARGE_INTEGER now;
        ::QueryPerformanceCounter(&now);
        const std::wstring event = EventText(id, params);
        ++calls_;
        const HRESULT answer = handler_ ? handler_(event) : S_OK;
        if (SUCCEEDED(answer)) {
            accepted_.push_back(event);
            arrivals_.push_back(now.QuadPart);
        }
        return answer;
    }

    const std::vector<std::wstring>& accepted() const { return accepted_; }
    const std::vector<LONGLONG>& arrivals() const { return arrivals_; }
    size_t calls() const { return calls_; }
    bool exited() const {
        return std::any_of(accepted_.begin(), accepted_.end(),
                           [](const std::wstring& event) { return StartsWith(event, L"exit:"); });
    }
    ULONG references() const { return references_; }

private:
    const Handler handler_;
    std::atomic<ULONG> references_{0};
    std::vector<std::wstring> accepted_;
    std::vector<LONGLONG> arrivals_;
    size_t calls_ = 0;
};

std::vector<std::wstring> Only(const std::vector<std::wstring>& events, const wchar_t* prefix) {
    std::vector<std::wstring> kept;
    for (const std::wstring& event : events) {
        if (StartsWith(event, prefix)) kept.push_back(event);
    }
    return kept;
}

std::wstring Joined(const std::vector<std::wstring>& events) {
    std::wstring text;
    for (const std::wstring& event : events) text += (text.empty() ? L"" : L"|") + event;
    return text;
}

// The ids of the "out:pid N" lines.
std::vector<DWORD> ProcessIds(const std::vector<std::wstring>& events) {
    std::vector<DWORD> ids;
    for (const std::wstring& event : events) {
        if (StartsWith(event, L"out:pid ")) ids.push_back(std::wcstoul(event.c_str() + 8, nullptr, 10));
    }
    return ids;
}

std::wstring ExpectedLines(int count) {
    std::wstring expected = L"out:stdin 0";
    for (int i = 0; i < count; ++i) expected += L"|out:line " + std::to_wstring(i);
    return expected;
}

// The server answers a new call, and leaves once its last client has gone.
void ServesThenLeaves(ComPtr<_morvaneRunner2>& runner, Checks& checks) {
    ComPtr<_RunnerProcess2> another = StartHeld(*runner.get(), L"out still-serving", false);
    VARIANT_BOOL ended = VARIANT_FALSE;
    if (checks.Check(static_cast<bool>(another), "the server still starts programs")) {
        another->CloseInput();
        another->Wait(20, &ended);
        BSTR output = nullptr;
        another->get_Output(&output);
        checks.Equal(Bstr::Attach(output).view(), L"stdin 0\nstill-serving", "and serves their output");
    }
    another = ComPtr<_RunnerProcess2>();
    runner = ComPtr<_morvaneRunner2>();
    const long left = WaitForNoServer(20000);
    checks.Check(left >= 0, "the server leaves after its last client (" + std::to_string(left) + " ms)");
}

// ---- the cases ----------------------------------------------------------------------------------

// The VBA pattern: `Set process = Nothing` inside process_Exited. The program leaves a
// grandchild behind that has closed its output: the release ends it.
int ReleaseInExited() {
    Checks checks;
    ComApartment apartment(COINIT_APARTMENTTHREADED);
    ComPtr<_morvaneRunner2> runner = CreateRunner(checks);
    if (!runner) return checks.Finish();
    // Both of the GUI subsystem: under Wine a console program's console host holds the output
    // as long as it lives, a grandchild that closed its own output would not end it.
    const std::wstring gui = Fixture(L"probe_gui.exe");
    const Bstr command(L"\"" + gui + L"\" stdin spawn \"\\\"" + gui +
                       L"\\\" pid close sleep 60000\" sleep 1000 lines 3 0 exit 3");
    ComPtr<_RunnerProcess2> process;
    runner->Start(Text(command), nullptr, nullptr, Omitted(), Omitted(), process.receive());
    if (!checks.Check(static_cast<bool>(process), "Start")) return checks.Finish();
    std::unique_ptr<Connection> connection;
    double releaseMs = -1;
    bool released = false;
    StaSink sink([&](const std::wstring& event) {
        if (StartsWith(event, L"exit:")) {
            LARGE_INTEGER start;
            ::QueryPerformanceCounter(&start);
            connection->Disconnect();
            connection.reset();
            process = ComPtr<_RunnerProcess2>();  // the last reference, inside the handler
            releaseMs = MillisecondsSince(start.QuadPart);
            released = true;
        }
        return S_OK;
    });
    connection = std::make_unique<Connection>(*process.get(), sink);
    if (!checks.Status(connection->status(), S_OK, "Advise from a single-threaded apartment"))
        return checks.Finish();
    process->CloseInput();
    checks.Check(PumpUntil([&] { return released; }, 30000), "Exited arrives between the messages");
    checks.Check(released && releaseMs >= 0 && releaseMs < 1000,
                 "the release inside Exited is back within 1 s (" + std::to_string(releaseMs) + " ms)");
    checks.Equal(Joined(Only(sink.accepted(), L"out:line")), L"out:line 0|out:line 1|out:line 2",
                 "every line came before");
    checks.Equal(sink.accepted().empty() ? L"" : sink.accepted().back(), L"exit:3", "Exited last");
    const std::vector<DWORD> ids = ProcessIds(sink.accepted());
    checks.Check(ids.size() == 1 && AllEnd(ids, 1000), "the release ended the grandchild at once");
    checks.Check(PumpUntil([&] { return sink.references() == 0; }, 10000),
                 "the server lets the sink go");
    ServesThenLeaves(runner, checks);
    return checks.Finish();
}

// A host in a modal state refuses calls; Wine does not consult a message filter, so the sink
// answers the refusal itself, as a caller in a multithreaded apartment receives it.
int Refusing() {
    Checks checks;
    ComApartment apartment(COINIT_APARTMENTTHREADED);
    ComPtr<_morvaneRunner2> runner = CreateRunner(checks);
    if (!runner) return checks.Finish();
    ComPtr<_RunnerProcess2> process = StartHeld(*runner.get(), L"lines 20 50 exit 4", false);
    if (!checks.Check(static_cast<bool>(process), "Start")) return checks.Finish();
    ULONGLONG firstCall = 0;
    size_t refused = 0;
    StaSink sink([&](const std::wstring&) {
        if (firstCall == 0) firstCall = ::GetTickCount64();
        if (::GetTickCount64() - firstCall < 1500) {
            ++refused;
            return RPC_E_CALL_REJECTED;
        }
        return S_OK;
    });
    Connection connection(*process.get(), sink);
    if (!checks.Status(connection.status(), S_OK, "Advise")) return checks.Finish();
    process->CloseInput();
    checks.Check(PumpUntil([&] { return sink.exited(); }, 30000), "Exited arrives after the refusals");
    checks.Check(refused >= 2, "the sink refused calls (" + std::to_string(refused) + ")");
    checks.Equal(Joined(Only(sink.accepted(), L"out:")), ExpectedLines(20), "every line, in order");
    checks.Equal(Joined(Only(sink.accepted(), L"exit:")), L"exit:4", "Exited once");
    checks.Equal(sink.accepted().empty() ? L"" : sink.accepted().back(), L"exit:4", "Exited last");
    return checks.Finish();
}

// The second client stops dispatching for 10 s while the program writes a line each 200 ms.
int StalledClient() {
    Checks checks;
    ComApartment apartment(COINIT_APARTMENTTHREADED);
    ComPtr<_morvaneRunner2> runner = CreateRunner(checks);
    if (!runner) return checks.Finish();
    // cmd waits for the input's end before it starts the writer: both sinks are advised by then.
    const Bstr command(L"cmd /c \"set /p GO=&& \"" + Fixture(L"stamps.exe") + L"\" 20 200\"");
    ComPtr<_RunnerProcess2> process;
    runner->Start(Text(command), nullptr, nullptr, Omitted(), Omitted(), process.receive());
    if (!checks.Check(static_cast<bool>(process), "Start")) return checks.Finish();
    StaSink sink;
    Connection connection(*process.get(), sink);
    if (!checks.Status(connection.status(), S_OK, "Advise")) return checks.Finish();

    const std::wstring readyName = L"Local\\morvane-hosts-stalled-" + std::to_wstring(::GetCurrentProcessId());
    UniqueHandle ready(::CreateEventW(nullptr, /*bManualReset=*/TRUE, /*bInitialState=*/FALSE, readyName.c_str()));
    UniqueHandle other = StartThisProgram(L"stalled-sink " + readyName + L" " +
                                          MarshalToHex(process.get(), IID__RunnerProcess2));
    if (!checks.Check(other.valid(), "a second client")) return checks.Finish();
    const HANDLE waits[] = {ready.get(), other.get()};
    checks.Check(::WaitForMultipleObjects(2, waits, FALSE, 30000) == WAIT_OBJECT_0,
                 "the second client's sink is advised and it stops dispatching");
    const Bstr go(L"go");
    process->WriteLine(go.get());
    process->CloseInput();
    checks.Check(PumpUntil([&] { return sink.exited(); }, 30000), "Exited arrives here");
    const std::vector<std::wstring>& events = sink.accepted();
    double worst = 0;
    size_t stamped = 0;
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    for (size_t i = 0; i < events.size(); ++i) {
        if (!StartsWith(events[i], L"out:stamp ")) continue;
        const LONGLONG written = std::wcstoll(events[i].c_str() + 10, nullptr, 10);
        worst = std::max(worst, static_cast<double>(sink.arrivals()[i] - written) * 1000.0 /
                                    static_cast<double>(frequency.QuadPart));
        ++stamped;
    }
    checks.Equal(static_cast<long long>(stamped), 20, "every line arrives here");
    checks.Check(worst < 1000, "each within 1 s of its writing, the slowest after " +
                                   std::to_string(static_cast<long>(worst)) + " ms");
    DWORD code = 1;
    const bool otherEnded = ::WaitForSingleObject(other.get(), 60000) == WAIT_OBJECT_0 &&
                            ::GetExitCodeProcess(other.get(), &code);
    checks.Check(otherEnded && code == 0,
                 "the stalled client gets every line and Exited once it dispatches again (exit code " +
                     std::to_string(code) + ")");
    return checks.Finish();
}

// The other client of StalledClient: exit code 0 once its sink has had all 20 lines and Exited.
int StalledSink(const std::wstring& readyName, const std::wstring& marshalled) {
    ComApartment apartment(COINIT_APARTMENTTHREADED);
    ComPtr<IUnknown> process = UnmarshalFromHex(marshalled);
    if (!process) return 2;
    StaSink sink;
    Connection connection(*process.get(), sink);
    if (FAILED(connection.status())) return 3;
    UniqueHandle ready(::OpenEventW(EVENT_MODIFY_STATE, FALSE, readyName.c_str()));
    ::SetEvent(ready.get());
    ::Sleep(10000);  // a host stopped at a breakpoint: no messages served
    if (!PumpUntil([&] { return sink.exited(); }, 30000)) return 4;
    return Only(sink.accepted(), L"out:stamp ").size() == 20 ? 0 : 5;
}

// Another thread of the client (in the multithreaded apartment) holds the object and lets it go
// while this thread's handler runs.
int ReleaseElsewhere() {
    Checks checks;
    ComApartment apartment(COINIT_APARTMENTTHREADED);
    ComPtr<_morvaneRunner2> runner = CreateRunner(checks);
    if (!runner) return checks.Finish();
    UniqueHandle inHandler(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    UniqueHandle released(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    bool handlerSawRelease = false;
    bool afterRelease = false;
    size_t callsAfterRelease = 0;
    StaSink sink([&](const std::wstring& event) {
        if (afterRelease) ++callsAfterRelease;
        if (event == L"out:line 2") {
            ::SetEvent(inHandler.get());
            // A busy handler: no messages served until the release is back.
            handlerSawRelease = ::WaitForSingleObject(released.get(), 10000) == WAIT_OBJECT_0;
            afterRelease = true;
        }
        return S_OK;
    });
    ComPtr<IStream> stream;
    checks.Status(::CoMarshalInterThreadInterfaceInStream(IID_IDispatch, &sink, stream.receive()),
                  S_OK, "the sink handed to the other thread");
    double releaseMs = -1;
    HRESULT advised = E_FAIL;
    std::thread other([&] {
        ComApartment multithreaded(COINIT_MULTITHREADED);
        ComPtr<IDispatch> sinkThere;
        ::CoGetInterfaceAndReleaseStream(stream.Detach(), IID_IDispatch,
                                         reinterpret_cast<void**>(sinkThere.receive()));
        ComPtr<_morvaneRunner2> itsRunner;
        ::CoCreateInstance(CLSID_morvaneRunner, nullptr, CLSCTX_LOCAL_SERVER, IID__morvaneRunner2,
                           reinterpret_cast<void**>(itsRunner.receive()));
        ComPtr<_RunnerProcess2> held;
        if (itsRunner && sinkThere) held = StartHeld(*itsRunner.get(), L"pid lines 40 100", false);
        ComPtr<IConnectionPointContainer> container;
        ComPtr<IConnectionPoint> point;
        DWORD cookie = 0;
        if (held && SUCCEEDED(held->QueryInterface(IID_IConnectionPointContainer,
                                                   reinterpret_cast<void**>(container.receive()))) &&
            SUCCEEDED(container->FindConnectionPoint(DIID__RunnerProcessEvents, point.receive()))) {
            advised = point->Advise(sinkThere.get(), &cookie);  // stays advised
        }
        point = ComPtr<IConnectionPoint>();
        container = ComPtr<IConnectionPointContainer>();
        sinkThere = ComPtr<IDispatch>();
        if (held) held->CloseInput();
        if (SUCCEEDED(advised) && ::WaitForSingleObject(inHandler.get(), 30000) == WAIT_OBJECT_0) {
            LARGE_INTEGER start;
            ::QueryPerformanceCounter(&start);
            held = ComPtr<_RunnerProcess2>();  // the last reference, during a delivery
            releaseMs = MillisecondsSince(start.QuadPart);
        }
        ::SetEvent(released.get());
    });
    checks.Check(PumpUntil([&] { return afterRelease || ::WaitForSingleObject(released.get(), 0) == WAIT_OBJECT_0; }, 30000),
                 "the handler runs and returns");
    other.join();
    checks.Status(advised, S_OK, "the other thread advised this thread's sink");
    checks.Check(handlerSawRelease && releaseMs >= 0 && releaseMs < 1000,
                 "the release during the delivery is back within 1 s (" + std::to_string(releaseMs) + " ms)");
    const std::vector<DWORD> ids = ProcessIds(sink.accepted());
    checks.Check(ids.size() == 1 && AllEnd(ids, 1000), "the release ended the program at once");
    checks.Check(PumpUntil([&] { return sink.references() == 0; }, 10000),
                 "the server lets the sink go");
    PumpUntil([] { return false; }, 500);
    checks.Equal(static_cast<long long>(callsAfterRelease), 0,
                 "no event starts after the one in progress");
    checks.Check(!sink.exited(), "no Exited after the release");
    ServesThenLeaves(runner, checks);
    return checks.Finish();
}

int ConnectionPoint() {
    Checks checks;
    ComApartment apartment(COINIT_APARTMENTTHREADED);
    ComPtr<_morvaneRunner2> runner = CreateRunner(checks);
    if (!runner) return checks.Finish();
    ComPtr<_RunnerProcess2> process = StartHeld(*runner.get(), L"out listed exit 6", false);
    ComPtr<IConnectionPointContainer> container;
    if (!process || FAILED(process->QueryInterface(IID_IConnectionPointContainer,
                                                   reinterpret_cast<void**>(container.receive())))) {
        checks.Check(false, "the process object is a connection point container");
        return checks.Finish();
    }
    ComPtr<IEnumConnectionPoints> list;
    if (!checks.Status(container->EnumConnectionPoints(list.receive()), S_OK, "EnumConnectionPoints"))
        return checks.Finish();
    ComPtr<IConnectionPoint> found;
    ULONG fetched = 0;
    checks.Status(list->Next(1, found.receive(), &fetched), S_OK, "Next gives the one point");
    IID iid = {};
    checks.Check(found && fetched == 1 && SUCCEEDED(found->GetConnectionInterface(&iid)) &&
                     iid == DIID__RunnerProcessEvents,
                 "the point is the events' (_RunnerProcessEvents)");
    ComPtr<IConnectionPoint> more;
    checks.Status(list->Next(1, more.receive(), &fetched), S_FALSE, "then the list has ended");
    checks.Equal(static_cast<long long>(fetched), 0, "with nothing fetched");
    checks.Status(list->Reset(), S_OK, "Reset");
    checks.Status(list->Skip(1), S_OK, "Skip(1) over the point");
    checks.Status(list->Skip(1), S_FALSE, "Skip past the end");
    ComPtr<IEnumConnectionPoints> copy;
    checks.Status(list->Reset(), S_OK, "Reset");
    checks.Status(list->Clone(copy.receive()), S_OK, "Clone");
    checks.Check(copy && copy->Next(1, more.receive(), nullptr) == S_OK, "the copy starts where its original is");

    StaSink sink;
    DWORD cookie = 0;
    if (!found || !checks.Status(found->Advise(&sink, &cookie), S_OK, "Advise through the enumerated point"))
        return checks.Finish();
    process->CloseInput();
    checks.Check(PumpUntil([&] { return sink.exited(); }, 20000), "its sink hears the program");
    checks.Equal(Joined(sink.accepted()), L"out:stdin 0|out:listed|exit:6", "the line, then Exited");
    checks.Status(found->Unadvise(cookie + 1000), CONNECT_E_NOCONNECTION, "Unadvise of an unknown cookie");
    checks.Status(found->Unadvise(cookie), S_OK, "Unadvise");
    checks.Status(found->Unadvise(cookie), CONNECT_E_NOCONNECTION, "Unadvise of a removed cookie");

    StaSink plain(nullptr, /*answersEvents=*/false);
    DWORD refused = 99;
    checks.Status(found->Advise(&plain, &refused), CONNECT_E_CANNOTCONNECT,
                  "Advise of a sink without the events' interface");
    checks.Equal(static_cast<long long>(refused), 0, "with no cookie");

    // A sink with a handler for Exited only (a script's, or a VBA class with one Sub): it
    // answers DISP_E_MEMBERNOTFOUND for each line, and still hears the exit.
    ComPtr<_RunnerProcess2> another = StartHeld(*runner.get(), L"lines 3 0 exit 8", false);
    StaSink onlyExited([](const std::wstring& event) {
        return StartsWith(event, L"exit:") ? S_OK : DISP_E_MEMBERNOTFOUND;
    });
    if (another) {
        Connection onlyExitedConnection(*another.get(), onlyExited);
        checks.Status(onlyExitedConnection.status(), S_OK, "Advise of a sink with only an Exited handler");
        another->CloseInput();
        checks.Check(PumpUntil([&] { return onlyExited.exited(); }, 20000),
                     "a sink with only an Exited handler hears Exited");
        checks.Equal(static_cast<long long>(onlyExited.calls()), 5, "after every line was offered to it");
    }

    // After the end, a new sink still hears every line from the first, then Exited.
    StaSink late;
    Connection lateConnection(*process.get(), late);
    checks.Status(lateConnection.status(), S_OK, "Advise after the end");
    checks.Check(PumpUntil([&] { return late.exited(); }, 20000), "a sink advised after the end hears Exited");
    checks.Equal(Joined(late.accepted()), L"out:stdin 0|out:listed|exit:6", "after every line");
    lateConnection.Disconnect();
    another = ComPtr<_RunnerProcess2>();
    checks.Check(PumpUntil([&] {
        return sink.references() == 0 && late.references() == 0 && plain.references() == 0 &&
               onlyExited.references() == 0;
    }, 10000),
                 "the server lets the sinks go");
    return checks.Finish();
}

// A host can only connect once Start has returned: the lines the program wrote before are still
// the sink's, in order, before the ones after and Exited.
int FirstLines() {
    Checks checks;
    ComApartment apartment(COINIT_APARTMENTTHREADED);
    ComPtr<_morvaneRunner2> runner = CreateRunner(checks);
    if (!runner) return checks.Finish();
    wchar_t folder[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, folder);
    const std::wstring go = std::wstring(folder) + L"morvane-go-" + std::to_wstring(::GetCurrentProcessId());
    ::DeleteFileW(go.c_str());
    // "one", "two", "three" at once, then the go file, then a last line without its end.
    ComPtr<_RunnerProcess2> process = StartHeld(
        *runner.get(), L"hex 6f6e650a74776f0a74687265650a waitfile \"" + go + L"\" out last exit 4", false);
    if (!checks.Check(static_cast<bool>(process), "Start")) return checks.Finish();
    process->CloseInput();
    const std::wstring firstLines = L"stdin 0\none\ntwo\nthree\n";
    checks.Check(PumpUntil([&] {
        BSTR output = nullptr;
        process->get_Output(&output);
        return Bstr::Attach(output).view() == firstLines;
    }, 20000), "the three lines are in Output before any sink connects");
    StaSink first;
    Connection firstConnection(*process.get(), first);
    checks.Status(firstConnection.status(), S_OK, "Advise");
    const std::wstring heard = L"out:stdin 0|out:one|out:two|out:three";
    checks.Check(PumpUntil([&] { return first.accepted().size() >= 4; }, 20000), "the sink hears them");
    checks.Equal(Joined(first.accepted()), heard, "in order");
    StaSink second;
    Connection secondConnection(*process.get(), second);
    checks.Status(secondConnection.status(), S_OK, "a second Advise, later");
    checks.Check(PumpUntil([&] { return second.accepted().size() >= 4; }, 20000), "it hears them too");
    checks.Equal(Joined(second.accepted()), heard, "in order as well");
    const HANDLE made = ::CreateFileW(go.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (made != INVALID_HANDLE_VALUE) ::CloseHandle(made);
    checks.Check(PumpUntil([&] { return first.exited() && second.exited(); }, 20000), "both hear Exited");
    const std::wstring all = heard + L"|out:last|exit:4";
    checks.Equal(Joined(first.accepted()), all, "the first: every line, then Exited");
    checks.Equal(Joined(second.accepted()), all, "the second: every line, then Exited");
    StaSink late;
    Connection lateConnection(*process.get(), late);
    checks.Status(lateConnection.status(), S_OK, "Advise after the end");
    checks.Check(PumpUntil([&] { return late.exited(); }, 20000), "the late sink hears Exited");
    checks.Equal(Joined(late.accepted()), all, "after every line");
    ::DeleteFileW(go.c_str());
    firstConnection.Disconnect();
    secondConnection.Disconnect();
    lateConnection.Disconnect();
    process = ComPtr<_RunnerProcess2>();
    checks.Check(PumpUntil([&] {
        return first.references() == 0 && second.references() == 0 && late.references() == 0;
    }, 10000), "the server lets the sinks go");
    return checks.Finish();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"release-in-exited") return ReleaseInExited();
    if (mode == L"refusing") return Refusing();
    if (mode == L"stalled-client") return StalledClient();
    if (mode == L"release-elsewhere") return ReleaseElsewhere();
    if (mode == L"connection-point") return ConnectionPoint();
    if (mode == L"first-lines") return FirstLines();
    if (mode == L"stalled-sink" && argc == 4) return StalledSink(argv[2], argv[3]);
    std::fprintf(stderr, "usage: runner_hosts.exe release-in-exited|refusing|stalled-client|"
                         "release-elsewhere|connection-point\n");
    return 2;
}
