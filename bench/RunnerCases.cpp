#include "bench/RunnerCases.h"

#include "bench/ProcessList.h"
#include "bench/Report.h"
#include "bench/SecondClient.h"
#include "bench/ServerMemory.h"
#include "bench/Stopwatch.h"
#include "bench/ThroughCom.h"
#include "bench/ThroughRunner.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace bench {

namespace {

constexpr double kTimeoutSeconds = 1;
// A second client's call slower than this is listed with the moment it began.
constexpr double kSlowCall = 0.05;
// How long case 9 keeps looking for a tree that was not gone at once.
constexpr double kGoneWatchSeconds = 5;

// Both classes of one server process, warm, in this thread's apartment.
struct Server {
    explicit Server(const std::wstring& probe)
        : first(WarmServer(probe)), runner(WarmRunner(probe)), process(ServerProcess::Find()) {}
    // Reports what is missing under the case's name; true when everything is there.
    bool Usable(const char* name) const {
        if (!first || !runner) {
            std::printf("FAILED %s: the server's classes could not be created and called\n", name);
            return false;
        }
        if (!process) {
            std::printf("FAILED %s: no morvaneCom.exe in the process list\n", name);
            return false;
        }
        if (process.count() != 1) {
            std::printf("%zu morvaneCom.exe processes: the clients may not share one server\n",
                        process.count());
        }
        return true;
    }

    component::ComPtr<_morvaneCom> first;
    component::ComPtr<_morvaneRunner> runner;
    ServerProcess process;
};

void ReportFailedRun(const char* name, const RunTiming& timing) {
    if (timing.seconds >= 0) return;
    std::printf("%s: a Run failed (0x%08lX) or its output was not the text written\n", name,
                static_cast<unsigned long>(timing.status));
}

// "\"<probe>\" spawn \"\\\"<probe>\\\" sleep 60000\" sleep 60000": a program that starts a
// grandchild sleeping a minute, then sleeps a minute itself.
std::wstring SleepingTreeCommand(const std::wstring& probe) {
    return L"\"" + probe + L"\" spawn \"\\\"" + probe + L"\\\" sleep 60000\" sleep 60000";
}

std::set<DWORD> IdsOf(const std::vector<ProcessEntry>& processes) {
    std::set<DWORD> ids;
    for (const ProcessEntry& process : processes) ids.insert(process.id);
    return ids;
}

// 0 when none of them is listed at the first look, else the seconds until none is; -1 when
// one is still listed after `limit`.
double SecondsUntilGone(const std::set<DWORD>& ids, double limit) {
    const Stopwatch watch;
    for (bool first = true;; first = false) {
        if (StillListed(ListProcesses(), ids).empty()) return first ? 0 : watch.Seconds();
        if (watch.Seconds() > limit) return -1;
        ::Sleep(10);
    }
}

size_t CountNamed(const std::vector<ProcessEntry>& processes, const wchar_t* image) {
    return ProcessesNamed(processes, image).size();
}

void PrintTree(const std::vector<ProcessEntry>& tree, const std::set<DWORD>& stillListed) {
    std::printf("    its processes:");
    for (const ProcessEntry& process : tree) {
        std::printf(" %ls %lu (parent %lu)%s", process.image.c_str(),
                    static_cast<unsigned long>(process.id),
                    static_cast<unsigned long>(process.parentId),
                    stillListed.count(process.id) != 0 ? " STILL LISTED" : "");
    }
    std::printf("\n");
}

}  // namespace

// RunCmd2 and Run alternate run by run, on the same server and the same output.
int RunnerThroughput(const std::wstring& probe, const std::wstring& serverHome, size_t bytes,
                     size_t runs) {
    const ComApartment apartment;
    const Server server(probe);
    if (!server.Usable("case6")) return 1;
    const std::wstring command = PatternCommand(probe, bytes);
    const std::string expected = PatternText(bytes);
    CaseRuns runCmd2("case6-runcmd2", bytes);
    CaseRuns run("case6-run", bytes);
    CaseRuns runCall("case6-run-call", bytes);
    CaseRuns serverCount("case6-run-server", bytes);
    for (size_t i = 0; i < runs; ++i) {
        RemoveLog(serverHome);
        runCmd2.Add(TimeServerRunCmd2(*server.first.get(), server.process, command, bytes).seconds);
        RemoveLog(serverHome);
        const RunTiming timing = TimeServerRun(*server.runner.get(), command, 0, expected);
        ReportFailedRun("case6", timing);
        const bool measured = timing.seconds >= 0;
        run.Add(timing.seconds);
        runCall.Add(measured ? timing.runSeconds : -1);
        serverCount.Add(measured ? timing.serverSeconds : -1);
    }
    runCmd2.Print();
    run.Print();
    runCall.Print();
    serverCount.Print();
    RemoveLog(serverHome);
    return 0;
}

// A streaming call's stretches on the second client's clock: the whole call; while the
// program runs (the launch and the streaming); after it exited until the call returned.
struct Phases {
    std::vector<Window> call;
    std::vector<Window> streaming;
    std::vector<Window> afterProgram;

    void Add(double from, double exited, double returned) {
        exited = std::min(exited, returned);
        call.push_back({from, returned});
        streaming.push_back({from, exited});
        afterProgram.push_back({exited, returned});
    }
};

void PrintLatencies(const std::string& name, const std::vector<TimedCall>& calls,
                    const std::vector<Window>& windows) {
    PrintLatency(name, LatencyWithin(calls, windows, Measure::AsCalled));
    PrintLatency(name + "-scheduled", LatencyWithin(calls, windows, Measure::FromSchedule));
}

// One second client through the whole case; the windows say which of its calls fell into
// which phase of the first client's calls. Run and RunCmd2 alternate.
int StreamingLatency(const std::wstring& probe, const std::wstring& serverHome, size_t bytes,
                     size_t runs, Writes writes) {
    const bool oneWrite = writes == Writes::One;
    const std::string name = oneWrite ? "case7" : "case7b";
    const ComApartment apartment;
    const Server server(probe);
    if (!server.Usable(name.c_str())) return 1;
    const std::wstring command =
        oneWrite ? PatternCommand(probe, bytes) : FloodCommand(probe, bytes);
    const std::string expected = oneWrite ? PatternText(bytes) : std::string(bytes, 'z');
    const Stopwatch clock;
    SecondClient second(clock);
    if (!second.ready()) {
        std::printf("FAILED %s: the second client could not create its object\n", name.c_str());
        return 1;
    }
    const Window idle{clock.Seconds(), clock.Seconds() + 1};
    ::Sleep(1000);
    Phases run;
    std::vector<Window> runOutput;
    Phases runCmd2;
    bool failed = false;
    for (size_t i = 0; i < runs; ++i) {
        RemoveLog(serverHome);
        const double runFrom = clock.Seconds();
        ChildExit runChild(server.process.id(), L"probe.exe", clock);
        const RunTiming timing = TimeServerRun(*server.runner.get(), command, 0, expected);
        const double runReturned = runFrom + timing.runSeconds;
        const double runExited = runChild.Stop(runReturned);
        const double runSeen = runChild.seenAt();
        ReportFailedRun(name.c_str(), timing);
        failed = failed || timing.seconds < 0;
        run.Add(runFrom, runExited, runReturned);
        runOutput.push_back({runReturned, runFrom + timing.seconds});

        RemoveLog(serverHome);
        const double from = clock.Seconds();
        ChildExit runCmd2Child(server.process.id(), L"probe.exe", clock);
        const double runCmd2Seconds =
            TimeServerRunCmd2(*server.first.get(), server.process, command, bytes).seconds;
        const double runCmd2Returned = clock.Seconds();
        const double runCmd2Exited = runCmd2Child.Stop(runCmd2Returned);
        failed = failed || runCmd2Seconds < 0;
        runCmd2.Add(from, runCmd2Exited, runCmd2Returned);
        std::printf("%s run %zu: Run %.4f s (program seen %.4f s, ended %.4f s into it) + "
                    "Output %.4f s; RunCmd2 %.4f s (program seen %.4f s, ended %.4f s)\n",
                    name.c_str(), i, timing.runSeconds, runSeen - runFrom, runExited - runFrom,
                    timing.seconds - timing.runSeconds, runCmd2Returned - from,
                    runCmd2Child.seenAt() - from, runCmd2Exited - from);
    }
    const std::vector<TimedCall> calls = second.Stop();
    PrintSlowCalls(name + "-run", calls, run.call, kSlowCall);
    PrintSlowCalls(name + "-runcmd2", calls, runCmd2.call, kSlowCall);
    PrintLatencies(name + "-idle", calls, {idle});
    PrintLatencies(name + "-run-call", calls, run.call);
    PrintLatencies(name + "-run-streaming", calls, run.streaming);
    PrintLatencies(name + "-run-end", calls, run.afterProgram);
    PrintLatencies(name + "-run-output", calls, runOutput);
    PrintLatencies(name + "-runcmd2-call", calls, runCmd2.call);
    PrintLatencies(name + "-runcmd2-streaming", calls, runCmd2.streaming);
    PrintLatencies(name + "-runcmd2-end", calls, runCmd2.afterProgram);
    RemoveLog(serverHome);
    if (failed) std::printf("FAILED %s: a streaming call failed or lost output\n", name.c_str());
    return failed ? 1 : 0;
}

// RunCmd2 and Run of the same line alternate; Run counts with its Output, as a script reads it.
int RunnerRoundTrip(const std::wstring& probe, const std::wstring& serverHome, size_t runs) {
    const ComApartment apartment;
    const Server server(probe);
    if (!server.Usable("case8")) return 1;
    const std::wstring command = OneLineCommand(probe);
    const std::string line = "line 0\n";
    CaseRuns runCmd2("case8-runcmd2", line.size());
    CaseRuns run("case8-run", line.size());
    CaseRuns runCall("case8-run-call", line.size());
    for (size_t i = 0; i < runs; ++i) {
        runCmd2.Add(
            TimeServerRunCmd2(*server.first.get(), server.process, command, line.size()).seconds);
        const RunTiming timing = TimeServerRun(*server.runner.get(), command, 0, line);
        ReportFailedRun("case8", timing);
        run.Add(timing.seconds);
        runCall.Add(timing.seconds >= 0 ? timing.runSeconds : -1);
    }
    runCmd2.Print();
    run.Print();
    runCall.Print();
    RemoveLog(serverHome);
    return 0;
}

// The tree is watched from outside while Run waits: every process that appears below the
// server (the program, its grandchild, their console host). Right after Run returns, the
// process list must hold none of them.
int TimeoutTree(const std::wstring& probe, const std::wstring& serverHome, size_t runs) {
    const ComApartment apartment;
    const Server server(probe);
    if (!server.Usable("case9")) return 1;
    const std::wstring command = SleepingTreeCommand(probe);
    TimeoutRuns results;
    bool failed = false;
    for (size_t i = 0; i < runs; ++i) {
        RemoveLog(serverHome);
        NewDescendants watch(server.process.id());
        const RunTiming timing = TimeServerRun(*server.runner.get(), command, kTimeoutSeconds, "");
        const std::vector<ProcessEntry> tree = watch.Stop();
        const std::set<DWORD> ids = IdsOf(tree);
        const std::set<DWORD> stillListed = StillListed(ListProcesses(), ids);
        const double untilGone = SecondsUntilGone(ids, kGoneWatchSeconds);
        std::printf("case9 run %zu: back after %.4f s (the server counted %.4f s), TimedOut %s, "
                    "ExitCode %ld, %zu processes seen, %s\n",
                    i, timing.runSeconds, timing.serverSeconds, timing.timedOut ? "True" : "False",
                    timing.exitCode, tree.size(),
                    stillListed.empty() ? "all gone right after"
                                        : (untilGone < 0 ? "NOT GONE within the watch" : "gone later"));
        PrintTree(tree, stillListed);
        if (untilGone > 0) std::printf("    the last one went %.4f s after the check\n", untilGone);
        // Without the program and its grandchild in the list nothing was measured.
        if (FAILED(timing.status) || !timing.timedOut || ids.count(timing.processId) == 0 ||
            CountNamed(tree, L"probe.exe") < 2) {
            std::printf("FAILED case9 run %zu: no timed-out run with a program and a grandchild "
                        "seen (0x%08lX)\n",
                        i, static_cast<unsigned long>(timing.status));
            failed = true;
            continue;
        }
        results.returnSeconds.push_back(timing.runSeconds);
        if (stillListed.empty()) ++results.goneRightAfter;
        results.processesPerTree = std::max(results.processesPerTree, tree.size());
        if (untilGone < 0 || results.longestUntilGone < 0) {
            results.longestUntilGone = -1;
        } else {
            results.longestUntilGone = std::max(results.longestUntilGone, untilGone);
        }
    }
    if (!results.returnSeconds.empty()) PrintTimeout("case9", results);
    RemoveLog(serverHome);
    return failed ? 1 : 0;
}

}  // namespace bench
