// The runner's process handling against the fake os layer: how it starts the program, the
// failures the real system will not produce on demand, the reader, the waits and the ends.

#include "FakeProcessApi.h"
#include "RunnerSupport.h"
#include "os/ChildCreation.h"
#include "runner/OutputBuffer.h"
#include "runner/Runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <set>
#include <thread>

namespace {

using Entries = std::vector<std::wstring>;

constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x800A0007);

struct RunnerProcess : ::testing::Test {
    fake::FakeProcessApi system;
    runner_test::CollectingLog log;

    static runner::StartOptions Options(const std::wstring& commandLine = L"prog.exe -x",
                                        const std::wstring& directory = L"") {
        runner::StartOptions options;
        options.commandLine = commandLine;
        options.workingDirectory = directory;
        options.encoding = runner::Encoding{runner::Encoding::Kind::CodePage, 1252};
        return options;
    }
    std::shared_ptr<runner::Process> Start(const runner::StartOptions& options = Options()) {
        return runner::Process::Start(system, log, L"Start", options);
    }
    void ExpectNothingLeft() { runner_test::ExpectNothingLeft(system); }
    size_t IndexOf(const std::string& call) { return runner_test::IndexOf(system, call); }
};

TEST_F(RunnerProcess, StartsHiddenSuspendedInAKillOnCloseJobInheritingOnlyItsTwoHandles) {
    auto process = Start(Options(L"prog.exe \"Привет\" 日本", L"C:\\work"));
    EXPECT_EQ(system.commandLines, (Entries{L"prog.exe \"Привет\" 日本"}));
    EXPECT_TRUE(system.currentDirectoryGiven);
    EXPECT_EQ(system.currentDirectory, L"C:\\work");
    const DWORD flags = system.creationFlags.at(0);
    EXPECT_EQ(flags & (CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT),
              static_cast<DWORD>(CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT));
    EXPECT_EQ(flags & (CREATE_NEW_CONSOLE | DETACHED_PROCESS | CREATE_BREAKAWAY_FROM_JOB), 0u);
    EXPECT_EQ(system.startup.cb, sizeof(STARTUPINFOEXW));
    EXPECT_EQ(system.startup.dwFlags, static_cast<DWORD>(STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW));
    EXPECT_EQ(system.startup.wShowWindow, SW_HIDE);
    EXPECT_EQ(system.startup.hStdInput, fake::kNul);
    EXPECT_EQ(system.startup.hStdOutput, fake::kWriteEnd);
    EXPECT_EQ(system.startup.hStdError, fake::kWriteEnd);
    EXPECT_EQ(system.inheritHandles, TRUE);
    // Exactly the program's own two ends, never the server's read end. Windows wants every
    // listed handle inheritable ("UpdateProcThreadAttribute"), and the read end is not; made
    // inheritable and listed, it would be the program's too: its writes would no longer fail
    // once the server stops reading, so it would block on a full pipe instead of ending, and it
    // could read its own output. Wine shows neither, so only this test sees such a list.
    EXPECT_EQ(system.handleList, (std::vector<HANDLE>{fake::kWriteEnd, fake::kNul}));
    EXPECT_EQ(std::count(system.handleList.begin(), system.handleList.end(), fake::kReadEnd), 0);
    EXPECT_EQ(system.Count("listed but not inheritable"), 0u);
    EXPECT_EQ(system.jobLimitFlags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE,
              static_cast<DWORD>(JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE));
    EXPECT_EQ(system.jobLimitFlags & JOB_OBJECT_LIMIT_BREAKAWAY_OK, 0u);
    EXPECT_EQ(system.Count("inheritable pipe"), 0u);  // the read end stays the server's own
    EXPECT_EQ(system.Count("write end inheritable"), 1u);
    EXPECT_EQ(system.Count("OpenNul: not an inheritable NUL"), 0u);
    // In the job, with the server's copies of the child's handles closed and the reader
    // running, before its first instruction runs.
    EXPECT_LT(IndexOf("CreateProcess"), IndexOf("Assign"));
    EXPECT_LT(IndexOf("Assign"), IndexOf("Resume"));
    EXPECT_LT(IndexOf("Close write"), IndexOf("Resume"));
    EXPECT_LT(IndexOf("Close nul"), IndexOf("Resume"));
    EXPECT_LT(IndexOf("DeleteAttributes"), IndexOf("Resume"));
    EXPECT_LT(IndexOf("Read"), IndexOf("Resume"));  // the first read waits before it runs
    EXPECT_EQ(system.Count("Read: not tied to the port"), 0u);
    EXPECT_EQ(system.Count("named pipe: not one overlapped inbound local instance"), 0u);
    EXPECT_EQ(system.Count("named pipe: not the own user's descriptor"), 0u);
    EXPECT_EQ(system.Count("OpenPipe: not a synchronous, uninheritable write end"), 0u);
    EXPECT_EQ(process->ProcessId(), 4242u);
    EXPECT_EQ(log.entries, (Entries{L"[Start] strCmd = prog.exe \"Привет\" 日本",
                                    L"[Start] WorkingDirectory = C:\\work"}));
    system.Write("done");
    system.CloseOutput();
    system.Exit(0);
    EXPECT_TRUE(process->Wait(INFINITE));
    process.reset();
    ExpectNothingLeft();
    EXPECT_EQ(system.Count("TerminateJob"), 0u);
}

TEST_F(RunnerProcess, EachFailingStepRaisesTheSystemsErrorWithNothingLeftRunning) {
    for (const std::string step : {"CreateJob", "SetJobLimits", "Descriptor", "Random",
                                   "CreatePipe", "OpenPipe",
                                   "SetHandleInformation", "OpenNul", "AttributeList",
                                   "UpdateAttribute", "CreateProcess", "CreatePort", "CreateThread",
                                   "CreateEvent", "TieToPort", "Resume"}) {
        fake::FakeProcessApi failingSystem;
        runner_test::CollectingLog failureLog;
        failingSystem.failing = step;
        failingSystem.failError = step == "CreateProcess" ? ERROR_FILE_NOT_FOUND : ERROR_NOT_ENOUGH_MEMORY;
        try {
            runner::Process::Start(failingSystem, failureLog, L"Run", Options());
            ADD_FAILURE() << step << " did not fail the start";
        } catch (const runner::RunFailure& failure) {
            EXPECT_EQ(failure.status(), HRESULT_FROM_WIN32(failingSystem.failError)) << step;
            const std::wstring text = failingSystem.MessageText(failingSystem.failError);
            EXPECT_EQ(failure.description(), text) << step;
            wchar_t code[16];
            std::swprintf(code, 16, L"0x%08lX", static_cast<unsigned long>(failure.status()));
            EXPECT_EQ(failureLog.entries,
                      (Entries{L"[Run] strCmd = prog.exe -x",
                               L"[Run] Error=" + std::wstring(code) + L", " + text}))
                << step;
        }
        EXPECT_TRUE(failingSystem.OpenFakeHandles().empty()) << step;
        // A program that was created never ran: it was ended while still suspended.
        const bool created = failingSystem.Count("CreateProcess") > 0 && step != "CreateProcess";
        EXPECT_EQ(failingSystem.Count("Resume"), step == "Resume" ? 1u : 0u) << step;
        EXPECT_EQ(failingSystem.Count("TerminateJob") > 0, created) << step;
    }
}

// The output pipe's name: the server process, a count, and 128 bits of the system's random
// source, in hexadecimal; each pipe (and each attempt) a name of its own.
std::wstring PipeName(DWORD count, unsigned char firstRandom) {
    std::wstring name = L"\\\\.\\pipe\\morvaneCom-77-" + std::to_wstring(count) + L"-";
    wchar_t hex[3];
    for (int i = 0; i < 16; ++i) {
        std::swprintf(hex, 3, L"%02x", static_cast<unsigned>(static_cast<unsigned char>(firstRandom + i)));
        name += hex;
    }
    return name;
}

TEST_F(RunnerProcess, OutputPipesHaveNamesNobodyCanGuessAndLetOnlyTheOwnUserIn) {
    runner::StartOptions options = Options();
    options.separateErrors = true;
    auto process = Start(options);
    ASSERT_EQ(system.pipeNames.size(), 2u);
    const std::wstring first = system.pipeNames[0];
    const std::wstring prefix = L"\\\\.\\pipe\\morvaneCom-77-";
    ASSERT_EQ(first.rfind(prefix, 0), 0u) << "not a name of this server";
    const DWORD count = std::wcstoul(first.c_str() + prefix.size(), nullptr, 10);
    EXPECT_EQ(first, PipeName(count, 0xa0));
    EXPECT_EQ(system.pipeNames[1], PipeName(count + 1, 0xb0));
    EXPECT_EQ(system.Count("Random"), 2u);
    EXPECT_EQ(system.Count("named pipe: not the own user's descriptor"), 0u);
    system.CloseOutput();
    system.Exit(0);
    process.reset();
    ExpectNothingLeft();
}

// A name someone else holds (ERROR_ACCESS_DENIED: a first instance that exists, or a pipe whose
// access list shuts the server out; ERROR_ALREADY_EXISTS), or an instance someone else opened
// before the server's own open (ERROR_PIPE_BUSY): a fresh name, a few times, then the system's
// error. Any other error fails the start at once.
TEST_F(RunnerProcess, ATakenPipeNameIsGivenUpForAFreshOneAFewTimes) {
    const struct {
        const char* step;
        DWORD error;
        int failures;
        size_t attempts;
        bool starts;
    } cases[] = {
        {"CreatePipe", ERROR_ACCESS_DENIED, 1, 2, true},
        {"CreatePipe", ERROR_ALREADY_EXISTS, 3, 4, true},
        {"OpenPipe", ERROR_PIPE_BUSY, 2, 3, true},
        {"OpenPipe", ERROR_ACCESS_DENIED, 3, 4, true},
        {"CreatePipe", ERROR_ACCESS_DENIED, -1, 4, false},
        {"OpenPipe", ERROR_PIPE_BUSY, 4, 4, false},
        {"CreatePipe", ERROR_NO_SYSTEM_RESOURCES, 1, 1, false},
        {"OpenPipe", ERROR_INVALID_PARAMETER, 1, 1, false},
    };
    for (const auto& given : cases) {
        const std::string what = std::string(given.step) + " failing " +
                                 std::to_string(given.failures) + " times with " +
                                 std::to_string(given.error);
        fake::FakeProcessApi caseSystem;
        caseSystem.failing = given.step;
        caseSystem.failError = given.error;
        caseSystem.failTimes = given.failures;
        try {
            auto process = runner::Process::Start(caseSystem, log, L"Start", Options());
            EXPECT_TRUE(given.starts) << what << ": started";
            caseSystem.CloseOutput();
            caseSystem.Exit(0);
            process.reset();
        } catch (const runner::RunFailure& failure) {
            EXPECT_FALSE(given.starts) << what << ": did not start";
            EXPECT_EQ(failure.status(), HRESULT_FROM_WIN32(given.error)) << what;
        }
        EXPECT_EQ(caseSystem.pipeNames.size(), given.attempts) << what;
        const std::set<std::wstring> distinct(caseSystem.pipeNames.begin(),
                                              caseSystem.pipeNames.end());
        EXPECT_EQ(distinct.size(), caseSystem.pipeNames.size()) << what << ": a name used twice";
        EXPECT_EQ(caseSystem.Count("CreateProcess"), given.starts ? 1u : 0u) << what;
        EXPECT_TRUE(caseSystem.OpenFakeHandles().empty()) << what;
    }
}

TEST_F(RunnerProcess, ARefusedJobStillRunsAndEndsTheProgramItself) {
    system.assignResults = {FALSE};
    auto process = Start();
    EXPECT_EQ(system.Count("CreateProcess"), 1u);
    EXPECT_EQ(system.Count("Resume"), 1u);
    EXPECT_EQ(log.entries.back(), L"[Start] Job refused: Error=0x80070005, System message 5.");
    process->Terminate();
    EXPECT_EQ(system.Count("TerminateJob"), 0u);
    EXPECT_EQ(system.Count("TerminateProcess"), 1u);
    EXPECT_FALSE(process->Running());
    process.reset();
    ExpectNothingLeft();
}

TEST_F(RunnerProcess, AJobThatAllowsBreakawayGivesUpTheProgramForOurs) {
    system.assignResults = {FALSE, TRUE};
    system.ownJobAllowsBreakaway = true;
    auto process = Start();
    ASSERT_EQ(system.creationFlags.size(), 2u);
    EXPECT_EQ(system.creationFlags[0] & CREATE_BREAKAWAY_FROM_JOB, 0u);
    EXPECT_EQ(system.creationFlags[1] & CREATE_BREAKAWAY_FROM_JOB,
              static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB));
    // The first one, never resumed, was ended and let go.
    EXPECT_EQ(system.Count("TerminateProcess"), 1u);
    EXPECT_LT(IndexOf("TerminateProcess"), IndexOf("Resume"));
    EXPECT_EQ(system.Count("Resume"), 1u);
    EXPECT_EQ(log.entries.size(), 1u);  // no refusal to report
    process->Terminate();
    EXPECT_EQ(system.Count("TerminateJob"), 1u);
    process.reset();
    ExpectNothingLeft();
}

// Wine does not pass the error mode on to a child (a child reads 0 whatever its parent set), so
// only the fake can show which mode the program inherits: the one in force at its creation.
TEST_F(RunnerProcess, TheProgramIsCreatedWithoutHardErrorBoxesAndTheServersModeComesBack) {
    constexpr UINT kNoBoxes = SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX;
    const struct {
        const char* what;
        UINT serverMode;
        std::deque<BOOL> assignResults;
        bool breakaway;
        std::string failing;
        size_t creations;
    } cases[] = {
        {"the server's default mode", 0, {}, false, "", 1},
        {"a mode of the server's own is kept", SEM_NOOPENFILEERRORBOX, {}, false, "", 1},
        {"a creation that fails", 0, {}, false, "CreateProcess", 1},
        {"created again to leave the server's job", 0, {FALSE, TRUE}, true, "", 2},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        fake::FakeProcessApi launching;
        runner_test::CollectingLog launchLog;
        launching.errorMode = each.serverMode;
        launching.assignResults = each.assignResults;
        launching.ownJobAllowsBreakaway = each.breakaway;
        launching.failing = each.failing;
        std::shared_ptr<runner::Process> process;
        try {
            process = runner::Process::Start(launching, launchLog, L"Start", Options());
        } catch (const runner::RunFailure&) {
            EXPECT_FALSE(each.failing.empty());
        }
        EXPECT_EQ(launching.errorModeAtCreation,
                  std::vector<UINT>(each.creations, each.serverMode | kNoBoxes));
        EXPECT_EQ(launching.creationLockHeld, std::vector<bool>(each.creations, true));
        EXPECT_EQ(launching.errorMode, each.serverMode) << "the server's own mode is back";
        EXPECT_FALSE(os::ChildCreationLock::HeldByThisThread());
        EXPECT_EQ(launching.Count("SetErrorMode"), 2 * each.creations);
        // Raised just before each creation and put back just after it.
        const std::vector<std::string> calls = launching.Calls();
        for (size_t i = 0; i < calls.size(); ++i) {
            if (calls[i] != "CreateProcess") continue;
            EXPECT_TRUE(i > 0 && calls[i - 1] == "SetErrorMode" && i + 1 < calls.size() &&
                        calls[i + 1] == "SetErrorMode")
                << "creation at call " << i;
        }
    }
}

// The first class creates its children with bInheritHandles and no handle list: a child of it
// created while the program's ends are inheritable would inherit them, and the run would wait for
// it too. So the ends are inheritable only under the lock that every creation in the server takes:
// from their making until the server's copies are closed.
TEST_F(RunnerProcess, TheProgramsEndsAreInheritableOnlyUnderTheCreationLock) {
    const struct {
        const char* what;
        runner::StartOptions::Input input;
        bool separateErrors;
        std::deque<BOOL> assignResults;
        size_t inheritable;  // ends made inheritable (or opened so)
    } cases[] = {
        {"the NUL device as input", runner::StartOptions::Input::Nul, false, {}, 2},
        {"an input pipe and a separate error stream", runner::StartOptions::Input::Pipe, true, {},
         3},
        {"created again to leave the server's job", runner::StartOptions::Input::Nul, false,
         {FALSE, TRUE}, 2},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        fake::FakeProcessApi launching;
        runner_test::CollectingLog launchLog;
        launching.assignResults = each.assignResults;
        launching.ownJobAllowsBreakaway = !each.assignResults.empty();
        runner::StartOptions options = Options();
        options.input = each.input;
        options.separateErrors = each.separateErrors;
        auto process = runner::Process::Start(launching, launchLog, L"Start", options);
        EXPECT_FALSE(os::ChildCreationLock::HeldByThisThread());
        // Each end: once made inheritable, once closed by the server.
        EXPECT_EQ(launching.inheritableLockHeld, std::vector<bool>(2 * each.inheritable, true));
        process->Terminate();
        process.reset();
    }
}

TEST_F(RunnerProcess, RunCollectsDecodesAndLogsTheEnd) {
    system.Write("caf\xe9 ");
    system.Write(std::string("\0zero", 5));
    system.CloseOutput();
    system.Exit(3);
    const runner::RunOutcome outcome = runner::Run(system, log, Options(), INFINITE);
    EXPECT_EQ(outcome.output.view(), std::wstring(L"café \0zero", 10));
    EXPECT_EQ(outcome.exitCode, 3u);
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.processId, 4242u);
    EXPECT_EQ(log.entries, (Entries{L"[Run] strCmd = prog.exe -x",
                                    L"[Run] ExitCode=3, TimedOut=False, Terminated=False, Bytes=10"}));
    ExpectNothingLeft();
}

// The whole output is decoded once, after its end, by the first thread that asks for it, never
// by a reading thread: a large output's decoding holds up no other program's reads. Until then
// the bytes are kept; then they are given back, and every caller gets the one text.
TEST_F(RunnerProcess, TheEndedOutputIsDecodedByItsFirstAskerNotByTheReader) {
    auto process = Start();
    system.Write("first \xe9");
    for (int tries = 0; tries < 100 && process->ByteCount() < 7; ++tries) ::Sleep(10);
    EXPECT_EQ(process->Output().view(), L"first é");  // still arriving: decoded from the bytes
    EXPECT_GT(system.LiveBlocks(), 0u);
    system.Write(" then");
    system.CloseOutput();
    system.Exit(0);
    ASSERT_TRUE(process->Wait(INFINITE));
    EXPECT_GT(system.LiveBlocks(), 0u) << "the reader decoded the output (on a pool thread)";
    for (int asked = 0; asked < 2; ++asked) {  // each call its own copy
        EXPECT_EQ(process->Output().view(), L"first é then");
        EXPECT_EQ(system.LiveBlocks(), 0u) << "the bytes outlived the decoded text";
    }
    EXPECT_EQ(process->ByteCount(), 12u);
    process.reset();
    EXPECT_EQ(log.entries.back(), L"[Start] ExitCode=0, TimedOut=False, Terminated=False, Bytes=12");
    ExpectNothingLeft();
}

// Two threads that see the end at once (a Wait returning while another call asks Running)
// write the end's entry once between them: the other thread's look comes just as the waiting
// one checks the end.
TEST_F(RunnerProcess, TwoThreadsSeeingTheEndAtOnceLogItOnce) {
    auto process = Start();
    system.Write("done");
    system.CloseOutput();
    system.Exit(0);
    std::thread other;
    std::promise<void> otherReturned;
    std::future<void> returned = otherReturned.get_future();
    system.onceAtProcessLook = [&] {
        other = std::thread([&] {
            process->Running();
            otherReturned.set_value();
        });
        // Time enough for the other thread to write the entry, unless something holds it.
        returned.wait_for(std::chrono::milliseconds(500));
    };
    ASSERT_TRUE(process->Wait(INFINITE));
    ASSERT_TRUE(other.joinable()) << "the waiting thread never looked at the process";
    other.join();
    process.reset();
    EXPECT_EQ(std::count(log.entries.begin(), log.entries.end(),
                         L"[Start] ExitCode=0, TimedOut=False, Terminated=False, Bytes=4"),
              1);
    ExpectNothingLeft();
}

TEST_F(RunnerProcess, TheTimeoutEndsTheTreeAndKeepsWhatCameBefore) {
    system.Write("partial");
    const runner::RunOutcome outcome = runner::Run(system, log, Options(), 100);
    EXPECT_TRUE(outcome.timedOut);
    EXPECT_EQ(outcome.output.view(), L"partial");
    EXPECT_EQ(outcome.exitCode, 1u);
    EXPECT_GE(outcome.seconds, 0.09);
    EXPECT_LT(outcome.seconds, 30.0) << "seconds, not milliseconds";
    EXPECT_EQ(system.terminated, (std::vector<std::pair<HANDLE, UINT>>{{fake::kJob, 1}}));
    EXPECT_EQ(log.entries.back(), L"[Run] ExitCode=1, TimedOut=True, Terminated=True, Bytes=7");
    ExpectNothingLeft();
}

TEST_F(RunnerProcess, TerminateEndsTheTreeAndLogsOnce) {
    auto process = Start();
    system.Write("abc");
    EXPECT_TRUE(process->Running());
    DWORD code = 0;
    EXPECT_FALSE(process->ExitCode(code));
    EXPECT_FALSE(process->Wait(20));
    process->Terminate();
    EXPECT_FALSE(process->Running());
    EXPECT_TRUE(process->ExitCode(code));
    EXPECT_EQ(code, 1u);
    EXPECT_TRUE(process->Wait(0));
    EXPECT_EQ(process->Output().view(), L"abc");
    process->Terminate();  // nothing left to end
    EXPECT_EQ(system.Count("TerminateJob"), 1u);
    process.reset();
    EXPECT_EQ(log.entries, (Entries{L"[Start] strCmd = prog.exe -x",
                                    L"[Start] ExitCode=1, TimedOut=False, Terminated=True, Bytes=3"}));
    ExpectNothingLeft();
}

TEST_F(RunnerProcess, ReleasingARunningProcessEndsItsTreeAndItsReader) {
    auto process = Start();
    system.Write("x");
    process.reset();
    EXPECT_EQ(system.Count("TerminateJob"), 1u);
    EXPECT_EQ(system.Count("Close reader"), 1u);
    EXPECT_EQ(log.entries.back(), L"[Start] ExitCode=1, TimedOut=False, Terminated=True, Bytes=1");
    ExpectNothingLeft();
}

// A writer the job does not hold keeps the pipe open after the end: the read is cancelled.
TEST_F(RunnerProcess, AReaderHeldByAWriterOutsideTheTreeIsCancelled) {
    system.endingKeepsThePipe = true;
    auto process = Start();
    process.reset();
    EXPECT_GE(system.Count("CancelRead"), 1u);
    EXPECT_EQ(system.Count("Close reader"), 1u);
    ExpectNothingLeft();
}

// The output is read by the completion pool's few threads, not by a thread per program; they
// come with the first program and end with the last, so an idle server holds none.
TEST_F(RunnerProcess, ThePoolsThreadsComeWithTheFirstProgramAndEndWithTheLast) {
    system.processors = 3;
    for (int round = 1; round <= 2; ++round) {
        auto process = Start();
        EXPECT_EQ(system.Count("CreateThread"), 3u * round);
        EXPECT_EQ(system.Count("CreatePort"), static_cast<size_t>(round));
        process.reset();
        EXPECT_EQ(system.Count("Close started thread"), 3u * round) << "the pool outlived its last program";
        EXPECT_EQ(system.Count("Close port"), static_cast<size_t>(round));
    }
    ExpectNothingLeft();
}

// A read of 0 bytes is a zero-length write at the other end, not the pipe's end ("ReadFile",
// on pipes): what comes after it is kept. (Wine drops zero-length pipe writes: only the fake
// shows this here.)
TEST_F(RunnerProcess, AZeroLengthWriteIsNotTheEndOfTheOutput) {
    auto process = Start();
    system.Write("a");
    while (process->ByteCount() < 1) ::Sleep(1);
    system.WriteEmpty();
    // The empty read comes back, and the next one waits (unless the stream took it for its end).
    for (int tries = 0; tries < 200 && system.Count("Read") < 3 && !process->Wait(0); ++tries) {
        ::Sleep(10);
    }
    system.Write("b");
    system.CloseOutput();
    system.Exit(0);
    ASSERT_TRUE(process->Wait(5000));
    EXPECT_EQ(process->Output().view(), L"ab");
    process.reset();
    ExpectNothingLeft();
}

// However few processors, two threads: one held by a slow completion leaves another.
TEST_F(RunnerProcess, ThePoolHasTwoToEightThreadsWhateverTheProcessors) {
    const struct {
        DWORD processors;
        size_t threads;
    } cases[] = {{1, 2}, {2, 2}, {5, 5}, {8, 8}, {64, 8}};
    for (const auto& given : cases) {
        fake::FakeProcessApi caseSystem;
        caseSystem.processors = given.processors;
        auto process = runner::Process::Start(caseSystem, log, L"Start", Options());
        EXPECT_EQ(caseSystem.Count("CreateThread"), given.threads)
            << given.processors << " processors";
        process.reset();
    }
}

// A read that fails while it waits comes back through the port as a failed completion: the
// stream ends with that error, and nothing reads the pipe again.
TEST_F(RunnerProcess, AFailedCompletionEndsTheStreamWithItsErrorWithoutAnotherRead) {
    auto process = Start();
    ASSERT_EQ(system.Count("Read"), 1u);  // pending: the program has written nothing
    system.FailNextRead(ERROR_NETNAME_DELETED);
    ASSERT_TRUE(process->Wait(5000)) << "the failed read did not end the stream";
    EXPECT_EQ(system.Count("Read"), 1u) << "read again after a failed completion";
    EXPECT_EQ(system.Count("TerminateJob"), 1u);
    try {
        process->Output();
        ADD_FAILURE() << "no failure";
    } catch (const runner::RunFailure& failure) {
        EXPECT_EQ(failure.status(), HRESULT_FROM_WIN32(ERROR_NETNAME_DELETED));
    }
    process.reset();
    ExpectNothingLeft();
}

// Ending the tree waits for its pipes for a grace before it cancels the read: what a writer
// outside the tree brings meanwhile is kept.
TEST_F(RunnerProcess, AReadThatCompletesDuringTheGraceIsKept) {
    system.endingKeepsThePipe = true;
    auto process = Start();
    system.Write("early ");
    while (process->ByteCount() < 6) ::Sleep(1);
    std::thread lateWriter([&] {
        ::Sleep(300);
        system.Write("late");
        system.CloseOutput();
    });
    process->Terminate();
    lateWriter.join();
    EXPECT_EQ(system.Count("CancelRead"), 0u) << "cancelled within the grace";
    EXPECT_EQ(process->Output().view(), L"early late");
    process.reset();
    ExpectNothingLeft();
}

TEST_F(RunnerProcess, AnEndedProgramIsNotTerminatedWhenReleased) {
    auto process = Start();
    system.CloseOutput();
    system.Exit(0);
    EXPECT_TRUE(process->Wait(INFINITE));
    process.reset();
    EXPECT_EQ(system.Count("TerminateJob"), 0u);
    EXPECT_EQ(log.entries.back(), L"[Start] ExitCode=0, TimedOut=False, Terminated=False, Bytes=0");
}

TEST_F(RunnerProcess, AFailedReadEndsTheTreeAndRaisesTheSystemsError) {
    system.Write("kept?");
    system.FailNextRead(ERROR_INVALID_HANDLE);
    try {
        runner::Run(system, log, Options(), INFINITE);
        ADD_FAILURE() << "no failure";
    } catch (const runner::RunFailure& failure) {
        EXPECT_EQ(failure.status(), HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
    }
    EXPECT_EQ(system.Count("TerminateJob"), 1u);
    EXPECT_EQ(log.entries.back().rfind(L"[Run] ExitCode=1, TimedOut=False, Terminated=False, Bytes=", 0), 0u);
    EXPECT_NE(log.entries.back().find(L", Error=0x80070006, System message 6."), std::wstring::npos);
    ExpectNothingLeft();
}

TEST_F(RunnerProcess, OutputTooLargeForMemoryRaisesError7AndLeaksNothing) {
    // The first read's block (4 KiB), doubled past the least read (68 KiB), then twice more
    // (136, 272 KiB); neither the next doubling nor the least growth fits.
    system.memoryLimit = 320 * 1024;
    const std::string block(64 * 1024, 'm');
    for (int i = 0; i < 8; ++i) system.Write(block);  // 512 KiB, more than fits
    try {
        runner::Run(system, log, Options(), INFINITE);
        ADD_FAILURE() << "no failure";
    } catch (const runner::RunFailure& failure) {
        EXPECT_EQ(failure.status(), kOutOfMemory);
        EXPECT_EQ(failure.description(), L"Out of memory");
    }
    EXPECT_EQ(system.Count("TerminateJob"), 1u);
    EXPECT_LT(IndexOf("Close read"), IndexOf("TerminateJob"));  // its writes fail first
    EXPECT_EQ(log.entries.back(),
              L"[Run] ExitCode=1, TimedOut=False, Terminated=False, Bytes=278528, "
              L"Error=0x800A0007, Out of memory");
    ExpectNothingLeft();
}

// Blocks until the fake has seen a WaitForMultipleObjects: the other thread is in its wait.
void UntilWaiting(fake::FakeProcessApi& system) {
    while (system.Count("Wait") == 0) ::Sleep(1);
}

// A call on another thread, and whether it came back within a generous bound: a call that
// waits for the blocked Wait (a lock held across the wait) never does.
template <typename Call>
bool ReturnsWhileAWaitBlocks(Call call) {
    auto result = std::async(std::launch::async, call);
    return result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

TEST_F(RunnerProcess, WhileOneThreadWaitsAnotherReadsTheOutputAndTerminates) {
    auto process = Start();
    system.Write("so far");
    while (process->ByteCount() < 6) ::Sleep(1);
    auto waited = std::async(std::launch::async, [process] { return process->Wait(INFINITE); });
    UntilWaiting(system);

    std::wstring seen;
    EXPECT_TRUE(ReturnsWhileAWaitBlocks([&] {
        seen = std::wstring(process->Output().view());
        EXPECT_TRUE(process->Running());
        EXPECT_GT(process->Seconds(), 0.0);
    })) << "reading the process waited for the other thread's Wait";
    EXPECT_EQ(seen, L"so far");
    EXPECT_TRUE(ReturnsWhileAWaitBlocks([&] { process->Terminate(); }))
        << "Terminate waited for the other thread's Wait";
    EXPECT_TRUE(waited.get()) << "the Wait ends with the tree";
    EXPECT_EQ(system.Count("TerminateJob"), 1u);
    process.reset();
    EXPECT_EQ(log.entries.back(), L"[Start] ExitCode=1, TimedOut=False, Terminated=True, Bytes=6");
    ExpectNothingLeft();
}

// The limit is one wait for its whole length, never restarted or cut into pieces, whatever
// happens on other threads meanwhile.
TEST_F(RunnerProcess, AWaitsLimitIsOneWaitOfThatLength) {
    auto process = Start();
    system.onWait = [&] { process->Running(); };  // another caller looks in meanwhile
    EXPECT_FALSE(process->Wait(150));
    EXPECT_EQ(system.waitLimits, (std::vector<DWORD>{150}));
    EXPECT_FALSE(process->Wait(0));
    EXPECT_TRUE(process->Running());
}

TEST_F(RunnerProcess, AbandoningItOnAnotherThreadEndsTheTreeAndTheBlockedWait) {
    auto process = Start();
    auto waited = std::async(std::launch::async, [process] { return process->Wait(INFINITE); });
    UntilWaiting(system);
    std::thread releasing([process] { process->Abandon(); });
    releasing.join();
    EXPECT_EQ(system.Count("TerminateJob"), 1u) << "the tree ends at the release, not later";
    EXPECT_TRUE(waited.get());
    process.reset();
    EXPECT_EQ(log.entries.back(), L"[Start] ExitCode=1, TimedOut=False, Terminated=True, Bytes=0");
    ExpectNothingLeft();
}

// The program has exited, a child of its tree still holds the output: releasing the process
// ends that child too.
TEST_F(RunnerProcess, ReleasingAfterTheProgramExitedEndsAChildThatHoldsTheOutput) {
    auto process = Start();
    system.Write("parent done");
    system.Exit(0);
    EXPECT_FALSE(process->Running());
    EXPECT_FALSE(process->Wait(20)) << "the output has not ended";
    process.reset();
    EXPECT_EQ(system.Count("TerminateJob"), 1u);
    EXPECT_EQ(log.entries.back(), L"[Start] ExitCode=0, TimedOut=False, Terminated=True, Bytes=11");
    ExpectNothingLeft();
}

// Polling Output while the program ends: the first poll after the end decodes the whole output
// and gives the bytes back, and no poll may come back shorter than the one before it. Each round
// polls from the moment the output ends; a large output keeps the decoding long enough for the
// end to fall between polls.
TEST_F(RunnerProcess, OutputNeverComesBackShorterWhileTheReaderDecodes) {
    const std::string block(1024 * 1024, 'p');
    for (int round = 0; round < 12; ++round) {
        fake::FakeProcessApi roundSystem;
        auto process = runner::Process::Start(roundSystem, log, L"Start", Options());
        roundSystem.Write(block);
        while (process->ByteCount() < block.size()) ::Sleep(0);
        roundSystem.CloseOutput();
        roundSystem.Exit(0);
        size_t last = 0;
        for (;;) {
            const size_t now = process->Output().view().size();
            ASSERT_GE(now, last) << "round " << round << ": Output lost what it had shown";
            last = now;
            if (process->Wait(0)) break;
        }
        EXPECT_EQ(process->Output().view().size(), block.size());
    }
}

}  // namespace

namespace {

// Past the limit nothing more fits, whatever memory there is; the count outlives the bytes.
TEST(OutputBuffer, TakesNoMoreThanItsLimitAndKeepsTheCountWhenDiscarded) {
    fake::FakeProcessApi system;
    runner::OutputBuffer buffer(system, /*limit=*/100 * 1024);
    // It grows as the reads fill it, up to the limit and no further.
    for (int reads = 0; reads < 10; ++reads) {
        const runner::OutputBuffer::Room room = buffer.Reserve(64 * 1024);
        if (room.size == 0) break;
        ASSERT_NE(room.data, nullptr);
        std::memset(room.data, 'b', room.size);
        buffer.Commit(room.size);
    }
    EXPECT_EQ(buffer.Reserve(64 * 1024).size, 0u);
    EXPECT_EQ(buffer.WithBytes([](std::string_view bytes) { return bytes.size(); }), 100u * 1024);
    buffer.Discard();
    EXPECT_EQ(buffer.Count(), 100u * 1024);
    EXPECT_EQ(buffer.WithBytes([](std::string_view bytes) { return bytes.size(); }), 0u);
    EXPECT_EQ(system.LiveBlocks(), 0u);
}

}  // namespace
