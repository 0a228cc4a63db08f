// Asking a program to stop, against the fake os layer: the server's side (the helper it starts,
// the windows it posts to, the failures it reports) never touches a console; the helper's side
// signals each console once, ignoring the event itself from before its first attach to its end;
// and a timeout's grace.

#include "FakeProcessApi.h"
#include "RunnerSupport.h"
#include "runner/Interrupt.h"
#include "runner/Runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace {

using Calls = std::vector<std::string>;

// Checks the asking itself, its fallbacks and what a timeout makes of it. The fixture's first
// tests call Process::Interrupt, whose result follows from the fake helper's answer: success is
// enough, "no console" leads on to the tree's windows, and other errors reach the caller unless
// the program has ended. The InterruptHelper tests call SignalConsoles and HelperProcessIds
// directly, as the helper would. The last group goes through Run, where a timeout interrupts first
// and ends the tree only if that fails or the grace runs out. The fake must be set up before the
// call under test, since its helper callback runs inside that call.
constexpr HRESULT kError5 = static_cast<HRESULT>(0x800A0005);
const HWND kProgramWindow = reinterpret_cast<HWND>(0x5001);
const HWND kChildWindow = reinterpret_cast<HWND>(0x5002);
const HWND kOtherWindow = reinterpret_cast<HWND>(0x5003);

// Compares by prefix because the fake records some calls with their arguments, such as
// "AttachConsole 4242". Searching back from position 0 can match only at the start of the entry,
// so a console name further inside one does not count.
bool IsConsoleCall(const std::string& call) {
    for (const char* console : {"AttachConsole", "FreeConsole", "Generate", "IgnoreCtrlC",
                                "HeedCtrlC", "AddHandler", "RemoveHandler",
                                "GetConsoleProcessList"}) {
        if (call.rfind(console, 0) == 0) return true;
    }
    return false;
}

// GoogleTest builds a fresh fixture for each test, so the recorded calls and log entries start
// empty. A process held in a test's body is destroyed before these members, which it was started
// with.
struct RunnerInterrupt : ::testing::Test {
    fake::FakeProcessApi system;
    runner_test::CollectingLog log;

    static runner::StartOptions Options() {
        runner::StartOptions options;
        options.commandLine = L"prog.exe";
        options.encoding = runner::Encoding{runner::Encoding::Kind::CodePage, 1252};
        return options;
    }
    std::shared_ptr<runner::Process> Start() {
        return runner::Process::Start(system, log, L"Start", Options());
    }
    bool Logged(const std::wstring& entry) const {
        return std::count(log.entries.begin(), log.entries.end(), entry) > 0;
    }
    // Looks only at the calls recorded so far, so it belongs after the call under test.
    void ExpectNoConsoleCallInTheServer() {
        for (const std::string& call : system.Calls()) {
            EXPECT_FALSE(IsConsoleCall(call)) << "the server itself called " << call;
        }
    }
    // Reduces an Interrupt to one comparable value: S_OK if nothing was thrown, else the failure's
    // status. Other exception types are not caught and still fail the test.
    HRESULT InterruptStatus(runner::Process& process) {
        try {
            process.Interrupt();
            return S_OK;
        } catch (const runner::RunFailure& failure) {
            return failure.status();
        }
    }
};

TEST_F(RunnerInterrupt, TheServerStartsTheHelperDetachedForTheWholeTreeAndNeverAttachesItself) {
    // The program's own id, 4242, is not set here: it leads the helper's arguments, and the other
    // processes of the job follow it.
    system.jobChildren = {5000, 5001};
    auto process = Start();
    process->Interrupt();
    EXPECT_EQ(system.helperCommandLines,
              (std::vector<std::wstring>{
                  L"\"C:\\server\\morvaneCom.exe\" -InterruptConsoles 4242 5000 5001"}));
    // Without a console of its own, inheriting nothing, under the creation lock.
    EXPECT_EQ(system.helperCreationFlags, (std::vector<DWORD>{DETACHED_PROCESS}));
    EXPECT_EQ(system.helperInheritHandles, (std::vector<BOOL>{FALSE}));
    EXPECT_EQ(system.helperCreationLockHeld, (std::vector<bool>{true}));
    ExpectNoConsoleCallInTheServer();
    EXPECT_EQ(system.Count("EnumWindows"), 0u) << "a console had Ctrl+C: no window is closed";
    EXPECT_EQ(system.Count("Close helper"), 1u);
    EXPECT_EQ(system.Count("Close helper thread"), 1u);
    EXPECT_TRUE(system.terminated.empty()) << "whether it ends is the program's business";
    EXPECT_TRUE(process->Running());
    EXPECT_TRUE(Logged(L"[Start] Interrupted"));
}

// A listed process that has ended is left out, and so is one whose id another process outside
// the job took in between; the others are held open until the helper has ended.
TEST_F(RunnerInterrupt, OnlyTheTreesOwnProcessesAreNamedAndTheyAreHeldWhileTheHelperRuns) {
    system.jobChildren = {5000, 5001, 5002};
    system.goneProcesses = {5001};
    system.reusedIds = {5002};
    size_t heldWhileHelping = 0;
    system.helper = [this, &heldWhileHelping](const std::wstring&) {
        heldWhileHelping = system.OpenFakeHandles().size();
        return static_cast<DWORD>(ERROR_SUCCESS);
    };
    auto process = Start();
    // Counted after the start, so that the handles the process holds anyway cancel out and only
    // those opened for the interrupt show up.
    const size_t before = system.OpenFakeHandles().size();
    process->Interrupt();
    EXPECT_EQ(system.helperCommandLines,
              (std::vector<std::wstring>{
                  L"\"C:\\server\\morvaneCom.exe\" -InterruptConsoles 4242 5000"}));
    EXPECT_EQ(heldWhileHelping, before + 1) << "5000 is held while the helper runs";
    EXPECT_EQ(system.OpenFakeHandles().size(), before) << "and let go afterwards";
    // One close is for 5000, after the helper. The other is for 5002, which was opened, found to
    // be outside the job and let go before the helper ran, or the count above would be two higher
    // than before.
    EXPECT_EQ(system.Count("Close tree process"), 2u);
}

TEST_F(RunnerInterrupt, ATreeWithoutAConsoleHasWmCloseOnEachOfItsTopLevelWindows) {
    // Both answers have to be taken as "no console". Each round has its own fake and log, because
    // calls and entries add up and would blur the order and the count checked below.
    for (const DWORD noConsole : {DWORD{ERROR_INVALID_HANDLE}, DWORD{ERROR_GEN_FAILURE}}) {
        fake::FakeProcessApi local;
        runner_test::CollectingLog localLog;
        local.helper = [noConsole](const std::wstring&) { return noConsole; };
        local.jobChildren = {5000};
        // 999 is neither the program nor in its job, so its window must be passed over although it
        // lies between the two that are asked.
        local.windows = {{kProgramWindow, 4242}, {kOtherWindow, 999}, {kChildWindow, 5000}};
        auto process = runner::Process::Start(local, localLog, L"Start", Options());
        process->Interrupt();
        EXPECT_EQ(local.closeRequests, (std::vector<HWND>{kProgramWindow, kChildWindow}))
            << "helper's answer " << noConsole << ": only the tree's windows";
        // The windows are a fallback: they may be looked up only once the helper has ended and its
        // answer is known.
        EXPECT_LT(runner_test::IndexOf(local, "Close helper"),
                  runner_test::IndexOf(local, "EnumWindows"));
        EXPECT_EQ(std::count(localLog.entries.begin(), localLog.entries.end(),
                             L"[Start] Interrupted"),
                  1);
    }
}

TEST_F(RunnerInterrupt, NeitherConsoleNorWindowIsError5AndTheProgramRunsOn) {
    system.helper = [](const std::wstring&) { return static_cast<DWORD>(ERROR_INVALID_HANDLE); };
    system.windows = {{kOtherWindow, 999}};
    auto process = Start();
    try {
        process->Interrupt();
        ADD_FAILURE() << "no error";
    } catch (const runner::RunFailure& failure) {
        EXPECT_EQ(failure.status(), kError5);
        // Only this part of the description is fixed, so the words around it can change without
        // breaking the test.
        EXPECT_NE(failure.description().find(L"neither a console nor a window"), std::wstring::npos);
    }
    EXPECT_TRUE(system.closeRequests.empty());
    EXPECT_FALSE(Logged(L"[Start] Interrupted"));
    EXPECT_TRUE(system.terminated.empty());
    EXPECT_TRUE(process->Running());
}

// The helper cannot start: a window can still be asked; without one, the system's error.
TEST_F(RunnerInterrupt, AHelperThatCannotStartIsTheSystemsErrorUnlessAWindowCanBeAsked) {
    system.failing = "CreateHelper";
    system.failError = ERROR_NOT_ENOUGH_MEMORY;
    auto process = Start();
    // The Win32 error 8 comes back as 0x80070008, not as error 5: that the helper could not start
    // says nothing about whether the program has a console.
    EXPECT_EQ(InterruptStatus(*process), HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_FALSE(Logged(L"[Start] Interrupted"));
    // The helper still fails on the second call; the window alone turns the same error into
    // success.
    system.windows = {{kProgramWindow, 4242}};
    EXPECT_EQ(InterruptStatus(*process), S_OK);
    EXPECT_EQ(system.closeRequests, (std::vector<HWND>{kProgramWindow}));
    EXPECT_TRUE(process->Running());
    ExpectNoConsoleCallInTheServer();
}

// A console the helper reached, whose signal failed (Wine answers 6 for Ctrl+Break, for one).
TEST_F(RunnerInterrupt, ASignalThatFailedIsTheSystemsError) {
    system.helper = [](const std::wstring&) { return static_cast<DWORD>(ERROR_NOT_SUPPORTED); };
    auto process = Start();
    // Error 50 becomes 0x80070032. It must not be mistaken for a missing console, which would give
    // error 5 here because there is no window either.
    EXPECT_EQ(InterruptStatus(*process), HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
}

TEST_F(RunnerInterrupt, AnEndedProgramIsNoErrorAndStartsNoHelper) {
    auto process = Start();
    system.Exit(0);
    // Wait returns true only when the program has exited and its output has ended, so both are
    // needed.
    system.CloseOutput();
    ASSERT_TRUE(process->Wait(5000));
    EXPECT_EQ(InterruptStatus(*process), S_OK);
    EXPECT_TRUE(system.helperCommandLines.empty());
    EXPECT_FALSE(Logged(L"[Start] Interrupted"));
}

// It ends while the helper looks for its console: nothing was left to ask, no error.
TEST_F(RunnerInterrupt, AProgramThatEndsMeanwhileIsNoError) {
    // The exit happens inside the helper's run, after Interrupt has found the program running.
    // Interrupt therefore has to look again before it reports the answer, or 87 would surface as
    // 0x80070057.
    system.helper = [this](const std::wstring&) {
        system.Exit(0);
        return static_cast<DWORD>(ERROR_INVALID_PARAMETER);
    };
    auto process = Start();
    EXPECT_EQ(InterruptStatus(*process), S_OK);
}

// ---- the helper's side -------------------------------------------------------------------------

TEST(InterruptHelper, IgnoresCtrlCFirstThenSignalsEachConsoleOnceBetweenAttachAndFree) {
    fake::FakeProcessApi system;
    // The program and its child share console 1; a grandchild made a console of its own (2); one
    // process has none.
    system.consoles = {{4242, 1}, {5000, 1}, {6000, 2}};
    // 5000 gets no attach of its own because the process list of console 1 already names it; a
    // second signal there would reach the program twice. 7000 fails to attach, yet the result is
    // success since other consoles were signalled.
    EXPECT_EQ(runner::SignalConsoles(system, {4242, 5000, 6000, 7000}),
              static_cast<DWORD>(ERROR_SUCCESS));
    const Calls expected = {
        "IgnoreCtrlC", "AddHandler (handles)",
        "AttachConsole 4242", "GetConsoleProcessList", "Generate CtrlC group 0", "Sleep 150",
        "FreeConsole",
        "AttachConsole 6000", "GetConsoleProcessList", "Generate CtrlC group 0", "Sleep 150",
        "FreeConsole",
        "AttachConsole 7000"};
    // The whole sequence is compared. Group 0 reaches every process on the attached console, the
    // helper included, so ignoring must come first. A process can have only one console, so each
    // is freed before the next attach.
    EXPECT_EQ(system.Calls(), expected);
    EXPECT_EQ(system.signalledConsoles, (std::vector<int>{1, 2}));
    // It creates nothing, and never lifts its ignore (it ends right after).
    EXPECT_TRUE(system.commandLines.empty());
    EXPECT_TRUE(system.helperCommandLines.empty());
}

TEST(InterruptHelper, AProgramWithoutAConsoleIsItsAttachError) {
    fake::FakeProcessApi system;
    EXPECT_EQ(runner::SignalConsoles(system, {4242}), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(system.Count("Generate CtrlC group 0"), 0u);
    // A failed attach leaves nothing to free. An empty list is a different matter: it is answered
    // as bad arguments, not as a missing console.
    EXPECT_EQ(system.Count("FreeConsole"), 0u);
    EXPECT_EQ(runner::SignalConsoles(system, {}), runner::kHelperBadArguments);
}

TEST(InterruptHelper, AFailedSignalIsItsErrorAndTheConsoleIsStillFreed) {
    fake::FakeProcessApi system;
    system.consoles = {{4242, 1}};
    system.generateError = ERROR_INVALID_FUNCTION;
    EXPECT_EQ(runner::SignalConsoles(system, {4242}), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    EXPECT_LT(runner_test::IndexOf(system, "Generate CtrlC group 0"),
              runner_test::IndexOf(system, "FreeConsole"));
}

TEST(InterruptHelper, TakesOnlyDecimalProcessIds) {
    using Ids = std::vector<DWORD>;
    // 4294967295 is the largest DWORD and must still pass.
    EXPECT_EQ(runner::HelperProcessIds({L"12", L"4294967295"}), (Ids{12, 4294967295u}));
    // One bad entry spoils the whole list, as {12, ""} shows. The oversized numbers must be
    // refused, not wrapped: in 32 bits 4294967296 would become 0 and 99999999999 would become
    // 1215752191, which looks like a real id.
    for (const std::vector<std::wstring>& bad :
         std::vector<std::vector<std::wstring>>{{}, {L"x"}, {L"0"}, {L"-1"}, {L"12", L""},
                                                {L"4294967296"}, {L"99999999999"}, {L"1 2"}}) {
        EXPECT_FALSE(runner::HelperProcessIds(bad).has_value()) << bad.size();
    }
}

// ---- a timeout's grace ---------------------------------------------------------------------------

TEST_F(RunnerInterrupt, AGraceLetsAProgramThatStopsInTimeKeepItsExitCode) {
    system.helper = [this](const std::wstring&) {
        system.Exit(42);  // its handler cleans up and exits
        system.CloseOutput();
        return static_cast<DWORD>(ERROR_SUCCESS);
    };
    const runner::RunOutcome outcome = runner::Run(system, log, Options(), 50, 5000);
    EXPECT_TRUE(outcome.timedOut);
    EXPECT_EQ(outcome.exitCode, 42u);
    EXPECT_TRUE(system.terminated.empty());
    // Well below the 5 second grace, which shows that the wait stops when the program does. The
    // outcome still counts as timed out, although nothing was terminated.
    EXPECT_LT(outcome.seconds, 4.0);
    EXPECT_TRUE(Logged(L"[Run] Interrupted"));
    EXPECT_EQ(log.entries.back(), L"[Run] ExitCode=42, TimedOut=True, Terminated=False, Bytes=0");
}

TEST_F(RunnerInterrupt, AGraceThatRunsOutEndsTheTree) {
    // The helper's default answer is success, so the program counts as asked but does not react.
    // The exit code 1 is the one the job is terminated with.
    const runner::RunOutcome outcome = runner::Run(system, log, Options(), 50, 300);
    EXPECT_TRUE(outcome.timedOut);
    EXPECT_EQ(outcome.exitCode, 1u);
    EXPECT_EQ(system.terminated, (std::vector<std::pair<HANDLE, UINT>>{{fake::kJob, 1}}));
    // 50 ms and 300 ms make 0.35 seconds; the bound leaves 10 ms for coarse timers.
    EXPECT_GE(outcome.seconds, 0.34) << "the timeout and the whole grace";
    EXPECT_EQ(log.entries.back(), L"[Run] ExitCode=1, TimedOut=True, Terminated=True, Bytes=0");
}

// Nothing to ask (or no helper): the tree ends at once, as without a grace.
TEST_F(RunnerInterrupt, AProgramThatCannotBeAskedIsEndedWithoutWaitingForTheGrace) {
    system.helper = [](const std::wstring&) { return static_cast<DWORD>(ERROR_INVALID_HANDLE); };
    // Waiting for the grace would take over 20 seconds, so the bound of 10 tells the two apart
    // even on a slow machine. Run does not pass on the failed interrupt; it ends the tree instead.
    const runner::RunOutcome outcome = runner::Run(system, log, Options(), 50, 20000);
    EXPECT_TRUE(outcome.timedOut);
    EXPECT_EQ(outcome.exitCode, 1u);
    EXPECT_LT(outcome.seconds, 10.0);
    EXPECT_EQ(system.helperCommandLines.size(), 1u);
}

TEST(RunnerGrace, ZeroIsNoneAndANegativeOneIsError5) {
    EXPECT_EQ(runner::GraceFromSeconds(0), 0u);
    EXPECT_EQ(runner::GraceFromSeconds(1.5), 1500u);
    // A tenth of a millisecond is rounded up to 1, because 0 would mean no grace at all.
    EXPECT_EQ(runner::GraceFromSeconds(0.0001), 1u);
    // NaN compares false with everything, so a plain "less than zero" check would let it through.
    for (const double bad : {-1.0, -0.001, std::numeric_limits<double>::quiet_NaN()}) {
        try {
            runner::GraceFromSeconds(bad);
            ADD_FAILURE() << bad;
        } catch (const runner::RunFailure& failure) {
            EXPECT_EQ(failure.status(), kError5);
        }
    }
}

}  // namespace
