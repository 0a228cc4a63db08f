// morvane_bench_events.exe STAMPS LINES PAUSE_MS [BLOCK_MS]: how fast a started program's lines
// reach a client, through events and through ReadLine polling. Prints figures; asserts nothing.
//   events per second   C++ sinks (multithreaded apartment: called on RPC threads) counting
//                       OutputLine for LINES lines written as fast as the program can: one sink,
//                       then four sinks on the one process object at once
//   delay               from each line's write (its stamp) to its OutputLine, p50 and p95, for
//                       LINES lines written PAUSE_MS apart; then the same beside a second sink
//                       whose first call blocks for BLOCK_MS (5000), as a client that stops
//                       dispatching does; then the same lines read by ReadLine
// STAMPS is the Windows path of fixtures/stamps.exe.
#include "bench/RunnerStart.h"
#include "bench/Stopwatch.h"
#include "component/ComPtr.h"
#include "component/morvaneRunner_h.h"
#include "os/Bstr.h"

#include <objbase.h>
#include <ocidl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

namespace {

using component::ComPtr;

using bench::CounterSeconds;
using bench::RankPercentile;
LONGLONG Now() { return bench::CounterNow(); }

// Milliseconds from the line's stamp to now; negative when the line carries none.
double DelayOf(std::wstring_view line, LONGLONG now) {
    if (line.rfind(L"stamp ", 0) != 0) return -1;
    const LONGLONG stamp = std::wcstoll(std::wstring(line.substr(6)).c_str(), nullptr, 10);
    return CounterSeconds(now - stamp) * 1000;
}

class CountingSink final : public IDispatch {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID__RunnerProcessEvents) {
            *object = static_cast<IDispatch*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override { *count = 0; return S_OK; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*,
                                     EXCEPINFO*, UINT*) override {
        if (const DWORD block = blockMs_.exchange(0)) ::Sleep(block);
        const LONGLONG now = Now();
        const std::lock_guard<std::mutex> lock(mutex_);
        if (id == 1 && params->cArgs == 1 && params->rgvarg[0].vt == VT_BSTR) {
            if (lines_ == 0) first_ = now;
            ++lines_;
            last_ = now;
            const double delay = DelayOf(os::ViewOf(params->rgvarg[0].bstrVal), now);
            if (delay >= 0) delays_.push_back(delay);
        } else if (id == 3) {
            exited_ = true;
            changed_.notify_all();
        }
        return S_OK;
    }
    bool WaitForExit(DWORD limitMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(limitMs), [this] { return exited_; });
    }
    size_t lines() const { return lines_; }
    double seconds() const { return CounterSeconds(last_ - first_); }
    LONGLONG first() const { return first_; }
    LONGLONG last() const { return last_; }
    std::vector<double> delays() const { return delays_; }

    // Its first call does not return for this long (a client that stops dispatching).
    void BlockFirstCall(DWORD milliseconds) { blockMs_ = milliseconds; }

private:
    std::atomic<DWORD> blockMs_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t lines_ = 0;
    LONGLONG first_ = 0;
    LONGLONG last_ = 0;
    bool exited_ = false;
    std::vector<double> delays_;
};

ComPtr<_RunnerProcess2> StartHeld(_morvaneRunner2& runner, const std::wstring& command) {
    // cmd waits for its input's end before it starts the program: the sink is advised by then.
    return bench::StartCommand(runner, L"cmd /c \"set /p GO=&& " + command + L"\"");
}

// The lines of a run through sinks on one process object: how many per second, and how late each
// arrived.
bool ThroughEvents(_morvaneRunner2& runner, const std::wstring& command,
                   const std::vector<CountingSink*>& sinks) {
    ComPtr<_RunnerProcess2> process = StartHeld(runner, command);
    ComPtr<IConnectionPointContainer> container;
    ComPtr<IConnectionPoint> point;
    if (!process ||
        FAILED(process->QueryInterface(IID_IConnectionPointContainer,
                                       reinterpret_cast<void**>(container.receive()))) ||
        FAILED(container->FindConnectionPoint(DIID__RunnerProcessEvents, point.receive()))) {
        return false;
    }
    std::vector<DWORD> cookies;
    for (CountingSink* sink : sinks) {
        DWORD cookie = 0;
        if (FAILED(point->Advise(sink, &cookie))) return false;
        cookies.push_back(cookie);
    }
    process->WriteLine(nullptr);
    process->CloseInput();
    bool exited = true;
    for (CountingSink* sink : sinks) exited = sink->WaitForExit(600000) && exited;
    for (const DWORD cookie : cookies) point->Unadvise(cookie);
    return exited;
}

bool ThroughEvents(_morvaneRunner2& runner, const std::wstring& command, CountingSink& sink) {
    return ThroughEvents(runner, command, std::vector<CountingSink*>{&sink});
}

// The same lines read by ReadLine as they come.
std::vector<double> ThroughReadLine(_morvaneRunner2& runner, const std::wstring& command) {
    std::vector<double> delays;
    ComPtr<_RunnerProcess2> process = StartHeld(runner, command);
    if (!process) return delays;
    process->WriteLine(nullptr);
    process->CloseInput();
    for (;;) {
        VARIANT line;
        ::VariantInit(&line);
        if (FAILED(process->ReadLine(30, &line)) || line.vt != VT_BSTR) break;
        const os::Bstr text = os::Bstr::Attach(line.bstrVal);
        const double delay = DelayOf(text.view(), Now());
        if (delay >= 0) delays.push_back(delay);
        VARIANT_BOOL atEnd = VARIANT_FALSE;
        if (text.size() == 0 && SUCCEEDED(process->get_AtEndOfOutput(&atEnd)) && atEnd) break;
    }
    return delays;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: morvane_bench_events.exe STAMPS LINES PAUSE_MS [BLOCK_MS]\n");
        return 2;
    }
    const std::wstring stamps = std::wstring(L"\"") + argv[1] + L"\"";
    const std::wstring lines = argv[2];
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        ComPtr<_morvaneRunner2> runner;
        if (FAILED(::CoCreateInstance(CLSID_morvaneRunner, nullptr, CLSCTX_LOCAL_SERVER,
                                      IID__morvaneRunner2, reinterpret_cast<void**>(runner.receive())))) {
            std::printf("FAILED: no morvaneRunner\n");
            return 1;
        }
        CountingSink fast;
        if (!ThroughEvents(*runner.get(), stamps + L" " + lines + L" 0", fast)) {
            std::printf("FAILED: the events of the fast run did not end\n");
            return 1;
        }
        std::printf("RESULT events, one sink: %zu lines in %.3f s, %.0f events/s\n", fast.lines(),
                    fast.seconds(), fast.seconds() > 0 ? fast.lines() / fast.seconds() : 0.0);
        CountingSink four[4];
        if (!ThroughEvents(*runner.get(), stamps + L" " + lines + L" 0",
                           {&four[0], &four[1], &four[2], &four[3]})) {
            std::printf("FAILED: the events of the run with four sinks did not end\n");
            return 1;
        }
        LONGLONG first = four[0].first();
        LONGLONG last = four[0].last();
        size_t total = 0;
        for (const CountingSink& sink : four) {
            first = std::min(first, sink.first());
            last = std::max(last, sink.last());
            total += sink.lines();
        }
        const double fourSeconds = CounterSeconds(last - first);
        std::printf("RESULT events, four sinks: %zu events in %.3f s, %.0f events/s (%.0f per sink)\n",
                    total, fourSeconds, fourSeconds > 0 ? total / fourSeconds : 0.0,
                    fourSeconds > 0 ? total / fourSeconds / 4 : 0.0);
        const std::wstring paced = stamps + L" " + lines + L" " + argv[3];
        const std::string pause(argv[3], argv[3] + std::wcslen(argv[3]));
        CountingSink timed;
        if (!ThroughEvents(*runner.get(), paced, timed)) {
            std::printf("FAILED: the events of the paced run did not end\n");
            return 1;
        }
        const std::vector<double> eventDelays = timed.delays();
        std::printf("RESULT event delay: %zu lines %s ms apart, p50 %.2f ms, p95 %.2f ms\n",
                    eventDelays.size(), pause.c_str(), RankPercentile(eventDelays, 0.5),
                    RankPercentile(eventDelays, 0.95));
        const DWORD blockMs = argc > 4 ? std::wcstoul(argv[4], nullptr, 10) : 5000;
        CountingSink beside;
        CountingSink blocked;
        blocked.BlockFirstCall(blockMs);
        if (!ThroughEvents(*runner.get(), paced, {&beside, &blocked})) {
            std::printf("FAILED: the events of the paced run beside a blocked sink did not end\n");
            return 1;
        }
        const std::vector<double> besideDelays = beside.delays();
        std::printf("RESULT event delay beside a sink blocked %lu ms: %zu lines, p50 %.2f ms, "
                    "p95 %.2f ms\n",
                    static_cast<unsigned long>(blockMs), besideDelays.size(),
                    RankPercentile(besideDelays, 0.5), RankPercentile(besideDelays, 0.95));
        const std::vector<double> pollDelays = ThroughReadLine(*runner.get(), paced);
        std::printf("RESULT ReadLine delay: %zu lines, p50 %.2f ms, p95 %.2f ms\n",
                    pollDelays.size(), RankPercentile(pollDelays, 0.5), RankPercentile(pollDelays, 0.95));
    }
    ::CoUninitialize();
    return 0;
}
