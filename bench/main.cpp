// morvane_bench.exe: the measuring half of scripts/bench.sh. Each mode takes pairs of
// "<output bytes> <runs>" and prints the times of every run and a RESULT line per case.
//   inprocess PROBE (SIZE RUNS)...             cases 1 and 2: RunCmd2 in-process, the bare reader
//   com PROBE SERVER_HOME (SIZE RUNS)...        case 3: the registered server, and its memory
//   roundtrip PROBE SERVER_HOME RUNS            case 5: one line through COM and in-process,
//                                               then in-process without a console
//   runner PROBE SERVER_HOME SIZE RUNS          case 6: the second class's Run against RunCmd2
//   latency PROBE SERVER_HOME SIZE RUNS         case 7: a second client's EnginePath meanwhile
//   latency-blocks PROBE SERVER_HOME SIZE RUNS  the same, the output written 1 MiB at a time
//   runner-roundtrip PROBE SERVER_HOME RUNS     case 8: one line, Run against RunCmd2
//   timeout PROBE SERVER_HOME RUNS              case 9: a 60-second tree, Run with a 1 s timeout
//   runner-clients PROBE CLIENTS CALLS RUNS     case 10: CLIENTS client processes making CALLS
//                                               short Runs each at once, against one client
//   runner-clients-worker PROBE CALLS READY GO DONE   (one client of case 10)
//   scale PROBE COUNT...                        case 11: COUNT programs held at once (rising
//                                               counts), the server's cost per program
//   scale-advised PROBE COUNT...                case 15: the same, each with one sink at rest
//   stalled-sink PROBE MIB                      case 16: the server's memory while MIB MiB of
//                                               lines wait for a sink that stopped
// PROBE is the fixture's Windows path; SERVER_HOME the directory of the registered server,
// whose debug log is removed between runs as this program's own is.

#include "bench/InProcess.h"
#include "bench/ManyClients.h"
#include "bench/Report.h"
#include "bench/RunnerCases.h"
#include "bench/ScaleCase.h"
#include "bench/ServerMemory.h"
#include "bench/ThroughCom.h"
#include "log/DebugLog.h"

#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using Arguments = std::vector<std::wstring>;

struct Size {
    size_t bytes;
    size_t runs;
};

Arguments CommandLineArguments() {
    struct LocalFreeDeleter {
        void operator()(LPWSTR* arguments) const { ::LocalFree(arguments); }
    };
    int count = 0;
    std::unique_ptr<LPWSTR, LocalFreeDeleter> arguments(
        ::CommandLineToArgvW(::GetCommandLineW(), &count));
    Arguments result;
    for (int i = 0; arguments && i < count; ++i) result.emplace_back(arguments.get()[i]);
    return result;
}

std::vector<Size> SizesFrom(const Arguments& arguments, size_t first) {
    std::vector<Size> sizes;
    for (size_t i = first; i + 1 < arguments.size(); i += 2) {
        sizes.push_back({std::wcstoul(arguments[i].c_str(), nullptr, 10),
                         std::wcstoul(arguments[i + 1].c_str(), nullptr, 10)});
    }
    return sizes;
}

std::wstring OwnDirectory() {
    std::wstring home = logging::HomeDir(os::RealSystem());
    home.pop_back();
    return home;
}

// The in-process cases alternate run by run, so that a drift of the machine (page
// cache, another process) spreads over all of them.
int InProcess(const std::wstring& probe, const std::vector<Size>& sizes) {
    const std::wstring ownDirectory = OwnDirectory();
    for (const Size& size : sizes) {
        const std::wstring command = bench::PatternCommand(probe, size.bytes);
        bench::CaseRuns limit("case2", size.bytes);
        bench::CaseRuns ownCode("case1", size.bytes);
        bench::CaseRuns withoutLog("case1-nolog", size.bytes);
        bench::CaseRuns runner("case1-runner", size.bytes);
        for (size_t run = 0; run < size.runs; ++run) {
            limit.Add(bench::TimeBareReader(command, size.bytes));
            bench::RemoveLog(ownDirectory);
            ownCode.Add(bench::TimeRunCmd2(command, size.bytes));
            bench::RemoveLog(ownDirectory);
            withoutLog.Add(bench::TimeRunCmd2WithoutLog(command, size.bytes));
            bench::RemoveLog(ownDirectory);
            runner.Add(bench::TimeRunner(command, size.bytes));
        }
        limit.Print();
        ownCode.Print();
        withoutLog.Print();
        runner.Print();
    }
    return 0;
}

int ThroughCom(const std::wstring& probe, const std::wstring& serverHome,
               const std::vector<Size>& sizes) {
    const bench::ComApartment apartment;
    const auto server = bench::WarmServer(probe);
    if (!server) {
        std::printf("FAILED case3: the server could not be created and called\n");
        return 1;
    }
    const bench::ServerProcess process = bench::ServerProcess::Find();
    if (!process) std::printf("no morvaneCom.exe in the process list: no memory figures\n");
    for (const Size& size : sizes) {
        const std::wstring command = bench::PatternCommand(probe, size.bytes);
        bench::CaseRuns calls("case3", size.bytes);
        size_t before = 0;
        size_t largest = 0;
        size_t peak = 0;
        for (size_t run = 0; run < size.runs; ++run) {
            bench::RemoveLog(serverHome);
            const bench::ComRun measured =
                bench::TimeServerRunCmd2(*server.get(), process, command, size.bytes);
            calls.Add(measured.seconds);
            if (run == 0) before = measured.workingSetBefore;
            largest = std::max(largest, measured.largestWorkingSet);
            peak = std::max(peak, measured.peakWorkingSet);
        }
        calls.Print();
        if (process) bench::PrintMemory(size.bytes, before, largest, peak);
    }
    bench::RemoveLog(serverHome);
    return 0;
}

// The COM call and the in-process call alternate, on the same one-line program.
int RoundTrip(const std::wstring& probe, const std::wstring& serverHome, size_t runs) {
    const bench::ComApartment apartment;
    const auto server = bench::WarmServer(probe);
    if (!server) {
        std::printf("FAILED case5: the server could not be created and called\n");
        return 1;
    }
    const bench::ServerProcess process = bench::ServerProcess::Find();
    const std::wstring command = bench::OneLineCommand(probe);
    const size_t lineLength = 7;  // "line 0\n"
    const std::wstring ownDirectory = OwnDirectory();
    bench::CaseRuns inProcess("case5-inprocess", lineLength);
    bench::CaseRuns throughCom("case5-com", lineLength);
    for (size_t run = 0; run < runs; ++run) {
        inProcess.Add(bench::TimeRunCmd2(command, lineLength));
        throughCom.Add(
            bench::TimeServerRunCmd2(*server.get(), process, command, lineLength).seconds);
    }
    inProcess.Print();
    throughCom.Print();
    // The server has no console, so every console program it starts gets a console host of
    // its own; the same in-process launch without a console shows what that costs.
    ::FreeConsole();
    bench::CaseRuns withoutConsole("case5-noconsole", lineLength);
    for (size_t run = 0; run < runs; ++run) {
        withoutConsole.Add(bench::TimeRunCmd2(command, lineLength));
    }
    withoutConsole.Print();
    bench::RemoveLog(ownDirectory);
    bench::RemoveLog(serverHome);
    return 0;
}

int Usage() {
    std::printf(
        "usage: morvane_bench inprocess PROBE (SIZE RUNS)...\n"
        "       morvane_bench com PROBE SERVER_HOME (SIZE RUNS)...\n"
        "       morvane_bench roundtrip PROBE SERVER_HOME RUNS\n"
        "       morvane_bench runner|latency|latency-blocks PROBE SERVER_HOME SIZE RUNS\n"
        "       morvane_bench runner-roundtrip|timeout PROBE SERVER_HOME RUNS\n"
        "       morvane_bench runner-clients PROBE CLIENTS CALLS RUNS\n");
    return 2;
}

}  // namespace

int main() {
    const Arguments arguments = CommandLineArguments();
    if (arguments.size() < 3) return Usage();
    const std::wstring& mode = arguments[1];
    const std::wstring& probe = arguments[2];
    if (mode == L"inprocess") return InProcess(probe, SizesFrom(arguments, 3));
    const auto number = [&arguments](size_t i) {
        return std::wcstoul(arguments[i].c_str(), nullptr, 10);
    };
    if (mode == L"scale") {
        std::vector<size_t> counts;
        for (size_t i = 3; i < arguments.size(); ++i) counts.push_back(number(i));
        return bench::ProgramsAtOnce(probe, counts);
    }
    if (mode == L"scale-advised") {
        std::vector<size_t> counts;
        for (size_t i = 3; i < arguments.size(); ++i) counts.push_back(number(i));
        return bench::ProgramsAtOnce(probe, counts, /*advised=*/true);
    }
    if (mode == L"stalled-sink" && arguments.size() == 4) return bench::StalledSink(probe, number(3));
    if (mode == L"runner-clients" && arguments.size() == 6) {
        return bench::ManyClients(probe, number(3), number(4), number(5));
    }
    if (mode == L"runner-clients-worker" && arguments.size() == 7) {
        return bench::ManyClientsWorker(probe, number(3), arguments[4], arguments[5], arguments[6]);
    }
    if (arguments.size() < 4) return Usage();
    if (mode == L"com") return ThroughCom(probe, arguments[3], SizesFrom(arguments, 4));
    const std::wstring& serverHome = arguments[3];
    if (arguments.size() == 5) {
        const size_t runs = std::wcstoul(arguments[4].c_str(), nullptr, 10);
        if (mode == L"roundtrip") return RoundTrip(probe, serverHome, runs);
        if (mode == L"runner-roundtrip") return bench::RunnerRoundTrip(probe, serverHome, runs);
        if (mode == L"timeout") return bench::TimeoutTree(probe, serverHome, runs);
    }
    if (arguments.size() == 6) {
        const std::vector<Size> sizes = SizesFrom(arguments, 4);
        if (mode == L"runner") {
            return bench::RunnerThroughput(probe, serverHome, sizes[0].bytes, sizes[0].runs);
        }
        if (mode == L"latency" || mode == L"latency-blocks") {
            const bench::Writes writes =
                mode == L"latency" ? bench::Writes::One : bench::Writes::Mebibytes;
            return bench::StreamingLatency(probe, serverHome, sizes[0].bytes, sizes[0].runs,
                                           writes);
        }
    }
    return Usage();
}
