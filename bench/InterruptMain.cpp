// morvane_bench_interrupt.exe INTERRUPTIBLE SCRATCH RUNS: how long a started console program
// takes to stop when it is asked (Interrupt) against when it is ended (Terminate). Prints
// figures; asserts nothing.
//   Interrupt()             the call alone: the helper's start, its attach, signal and pause
//   Interrupt() to exit     from the call until Wait sees the program (which cleans up on
//                           Ctrl+C and exits at once) and its output ended
//   Terminate() to exit     the same for Terminate, the tree ended at once
// INTERRUPTIBLE is the Windows path of fixtures/interruptible.exe, SCRATCH a folder for its file.
#include "bench/Stopwatch.h"
#include "component/ComPtr.h"
#include "component/morvaneRunner_h.h"
#include "os/Bstr.h"

#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

using component::ComPtr;

struct Figures {
    std::vector<double> milliseconds;
    void Print(const char* what) {
        if (milliseconds.empty()) {
            std::printf("FAILED interrupt: %s never measured\n", what);
            return;
        }
        std::sort(milliseconds.begin(), milliseconds.end());
        const double median = milliseconds[milliseconds.size() / 2];
        std::printf("  %-22s p50 %7.1f ms   min %7.1f ms   max %7.1f ms  (%zu runs)\n", what,
                    median, milliseconds.front(), milliseconds.back(), milliseconds.size());
        std::printf("RESULT interrupt %s p50_ms=%.1f max_ms=%.1f\n", what, median,
                    milliseconds.back());
    }
};

VARIANT Text(BSTR text) {
    VARIANT value;
    value.vt = VT_BSTR;
    value.bstrVal = text;
    return value;
}

VARIANT Omitted() {
    VARIANT value;
    value.vt = VT_ERROR;
    value.scode = DISP_E_PARAMNOTFOUND;
    return value;
}

// A started program that has put its Ctrl+C handler in place.
ComPtr<_RunnerProcess3> StartReady(_morvaneRunner3& runner, const std::wstring& commandLine) {
    const os::Bstr command(commandLine);
    ComPtr<_RunnerProcess3> process;
    if (FAILED(runner.Start(Text(command.get()), nullptr, nullptr, Omitted(), Omitted(),
                            process.receive()))) {
        return {};
    }
    VARIANT line;
    ::VariantInit(&line);
    const bool ready = SUCCEEDED(process->ReadLine(10, &line)) && line.vt == VT_BSTR;
    ::VariantClear(&line);
    return ready ? process : ComPtr<_RunnerProcess3>();
}

bool Ended(_RunnerProcess3& process) {
    VARIANT_BOOL ended = VARIANT_FALSE;
    return SUCCEEDED(process.Wait(15, &ended)) && ended == VARIANT_TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: morvane_bench_interrupt.exe INTERRUPTIBLE SCRATCH RUNS\n");
        return 2;
    }
    const std::wstring program = argv[1];
    const std::wstring marker = std::wstring(argv[2]) + L"\\bench_interrupt.txt";
    const int runs = std::max(1, _wtoi(argv[3]));
    if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
    int status = 0;
    {
        ComPtr<_morvaneRunner3> runner;
        if (FAILED(::CoCreateInstance(CLSID_morvaneRunner, nullptr, CLSCTX_LOCAL_SERVER,
                                      IID__morvaneRunner3,
                                      reinterpret_cast<void**>(runner.receive())))) {
            std::printf("FAILED interrupt: no runner\n");
            ::CoUninitialize();
            return 1;
        }
        const std::wstring handling = L"\"" + program + L"\" handle \"" + marker + L"\" 0";
        Figures call, toExit, terminated;
        for (int run = 0; run < runs; ++run) {
            ComPtr<_RunnerProcess3> asked = StartReady(*runner.get(), handling);
            if (asked) {
                const bench::Stopwatch watch;
                const HRESULT hr = asked->Interrupt();
                const double called = (watch.Seconds() * 1000.0);
                if (SUCCEEDED(hr) && Ended(*asked.get())) {
                    call.milliseconds.push_back(called);
                    toExit.milliseconds.push_back((watch.Seconds() * 1000.0));
                }
            }
            ComPtr<_RunnerProcess3> ended = StartReady(*runner.get(), handling);
            if (ended) {
                const bench::Stopwatch watch;
                if (SUCCEEDED(ended->Terminate()) && Ended(*ended.get())) {
                    terminated.milliseconds.push_back((watch.Seconds() * 1000.0));
                }
            }
        }
        std::printf("A console program that exits on Ctrl+C, %d runs:\n", runs);
        call.Print("Interrupt()");
        toExit.Print("Interrupt() to exit");
        terminated.Print("Terminate() to exit");
        if (call.milliseconds.empty() || terminated.milliseconds.empty()) status = 1;
    }
    ::CoUninitialize();
    return status;
}
