// morvane_bench_decode.exe PROBE STAMPS MIB RUNS: whether a large output's decoding holds up
// other programs' reads. Prints figures; asserts nothing.
//   Each run starts a third program writing a stamped line every 5 ms (STAMPS), read by ReadLine
//   as the lines come, then two programs writing MIB mebibytes each (PROBE flood: 1 MiB per write,
//   so that no single huge write stalls Wine's wineserver), which end at about the same moment; two threads wait for them and take their whole Output, as Run does.
//   A line's delay runs from its stamp to ReadLine's return. The figures: the delays of the lines
//   written from the first of the two ends until two seconds later (when both outputs are being
//   decoded), p50, p95 and the largest, over all runs; and the same over the lines written before
//   the first end, for comparison.
#include "bench/RunnerStart.h"
#include "bench/Stopwatch.h"
#include "component/ComPtr.h"
#include "component/morvaneRunner_h.h"
#include "os/Bstr.h"

#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

namespace {

using component::ComPtr;

using bench::RankPercentile;
LONGLONG Now() { return bench::CounterNow(); }
double Milliseconds(LONGLONG counts) { return bench::CounterSeconds(counts) * 1000.0; }

struct Line {
    LONGLONG stamp;
    double delayMs;
};

ComPtr<_RunnerProcess2> Start(_morvaneRunner2& runner, const std::wstring& command) {
    return bench::StartCommand(runner, command);
}

// The third program's lines, as ReadLine hands them out, until `stop` or the output's end.
std::vector<Line> ReadStamps(_RunnerProcess2& process, const std::atomic<bool>& stop) {
    std::vector<Line> lines;
    while (!stop) {
        VARIANT line;
        ::VariantInit(&line);
        if (FAILED(process.ReadLine(1, &line)) || line.vt != VT_BSTR) {
            ::VariantClear(&line);
            continue;  // the limit: look at `stop` again
        }
        const LONGLONG now = Now();
        const os::Bstr text = os::Bstr::Attach(line.bstrVal);
        const std::wstring_view view = text.view();
        if (view.empty()) break;  // the end
        if (view.rfind(L"stamp ", 0) != 0) continue;
        const LONGLONG stamp = std::wcstoll(std::wstring(view.substr(6)).c_str(), nullptr, 10);
        lines.push_back(Line{stamp, Milliseconds(now - stamp)});
    }
    return lines;
}

// Waits for the program's end from outside the server, then for its object's end, and takes
// its whole output; the moment the program exited.
LONGLONG TakeWhole(_RunnerProcess2& process, size_t& characters) {
    long id = 0;
    process.get_ProcessId(&id);
    const HANDLE handle = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
    LONGLONG exited = 0;
    if (handle) {
        ::WaitForSingleObject(handle, INFINITE);
        exited = Now();
        ::CloseHandle(handle);
    }
    VARIANT_BOOL ended = VARIANT_FALSE;
    process.Wait(0, &ended);
    if (!exited) exited = Now();
    BSTR output = nullptr;
    process.get_Output(&output);
    characters = output ? ::SysStringLen(output) : 0;
    ::SysFreeString(output);
    return exited;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: morvane_bench_decode.exe PROBE STAMPS MIB RUNS\n");
        return 2;
    }
    const std::wstring probe = std::wstring(L"\"") + argv[1] + L"\"";
    const std::wstring stamps = std::wstring(L"\"") + argv[2] + L"\"";
    const unsigned long mebibytes = std::wcstoul(argv[3], nullptr, 10);
    const int runs = static_cast<int>(std::wcstol(argv[4], nullptr, 10));
    const size_t bytes = static_cast<size_t>(mebibytes) * 1024 * 1024;
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::vector<double> during;
    std::vector<double> before;
    {
        ComPtr<_morvaneRunner2> runner;
        if (FAILED(::CoCreateInstance(CLSID_morvaneRunner, nullptr, CLSCTX_LOCAL_SERVER,
                                      IID__morvaneRunner2,
                                      reinterpret_cast<void**>(runner.receive())))) {
            std::printf("FAILED: no morvaneRunner\n");
            return 1;
        }
        for (int run = 0; run < runs; ++run) {
            // About two minutes of lines: more than the run takes.
            ComPtr<_RunnerProcess2> third = Start(*runner.get(), stamps + L" 24000 5");
            ComPtr<_RunnerProcess2> large[2];
            for (ComPtr<_RunnerProcess2>& process : large) {
                process = Start(*runner.get(), probe + L" flood " + std::to_wstring(mebibytes));
            }
            if (!third || !large[0] || !large[1]) {
                std::printf("FAILED: the programs did not start\n");
                return 1;
            }
            std::atomic<bool> stop{false};
            std::vector<Line> lines;
            std::thread reader([&] { lines = ReadStamps(*third.get(), stop); });
            LONGLONG exited[2] = {};
            size_t characters[2] = {};
            std::thread takers[2];
            for (int i = 0; i < 2; ++i) {
                takers[i] = std::thread([&, i] { exited[i] = TakeWhole(*large[i].get(), characters[i]); });
            }
            for (std::thread& taker : takers) taker.join();
            ::Sleep(500);  // a few lines after the last output arrived
            stop = true;
            reader.join();
            third->Terminate();
            if (characters[0] != bytes || characters[1] != bytes) {
                std::printf("FAILED: the outputs came back with %zu and %zu characters, not %zu\n",
                            characters[0], characters[1], bytes);
                return 1;
            }
            const LONGLONG firstEnd = std::min(exited[0], exited[1]);
            LARGE_INTEGER frequency;
            ::QueryPerformanceFrequency(&frequency);
            const LONGLONG windowEnd = firstEnd + 2 * frequency.QuadPart;
            size_t inWindow = 0;
            for (const Line& line : lines) {
                if (line.stamp >= firstEnd && line.stamp < windowEnd) {
                    during.push_back(line.delayMs);
                    ++inWindow;
                } else if (line.stamp < firstEnd) {
                    before.push_back(line.delayMs);
                }
            }
            std::printf("run %d: the ends %.0f ms apart, %zu lines read, %zu in the 2 s after the "
                        "first end\n",
                        run + 1, Milliseconds(std::max(exited[0], exited[1]) - firstEnd),
                        lines.size(), inWindow);
        }
    }
    ::CoUninitialize();
    std::printf("RESULT decode, a third program's line delay while two %lu MiB outputs end and "
                "are taken: %zu lines, p50 %.2f ms, p95 %.2f ms, max %.2f ms\n",
                mebibytes, during.size(), RankPercentile(during, 0.5), RankPercentile(during, 0.95),
                RankPercentile(during, 1.0));
    std::printf("RESULT decode, the same program's line delay before the ends: %zu lines, p50 "
                "%.2f ms, p95 %.2f ms, max %.2f ms\n",
                before.size(), RankPercentile(before, 0.5), RankPercentile(before, 0.95),
                RankPercentile(before, 1.0));
    return 0;
}
