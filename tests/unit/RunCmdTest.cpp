#include "FakeSystem.h"
#include "exec/CallFailure.h"
#include "exec/RunCmd.h"
#include "log/DebugLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

using Calls = std::vector<std::string>;
using Lines = std::vector<std::string>;

struct RunCmdFixture : ::testing::Test {
    fake::FakeSystem system;
    logging::DebugLog log{system};

    bool Run(const std::wstring& command, long show = 1, bool wait = true) {
        return exec::RunCmd(system, log, command, show, wait);
    }
};

TEST_F(RunCmdFixture, StartsTheWholeCommandLineWithTheRequestedWindow) {
    EXPECT_TRUE(Run(L"\"C:\\Program Files\\x.exe\" /a b", 7, false));
    EXPECT_EQ(system.commandLine, "\"C:\\Program Files\\x.exe\" /a b");
    EXPECT_EQ(system.startupInfo.cb, 68u);
    EXPECT_EQ(system.startupInfo.dwFlags, static_cast<DWORD>(STARTF_USESHOWWINDOW));
    EXPECT_EQ(system.startupInfo.wShowWindow, 7);
    EXPECT_EQ(system.startupInfo.hStdOutput, nullptr);
    EXPECT_EQ(system.startupInfo.lpDesktop, nullptr);
    EXPECT_EQ(system.inheritHandles, TRUE);
    EXPECT_EQ(system.creationFlags, static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
    EXPECT_TRUE(system.nullDefaults);
}

TEST_F(RunCmdFixture, WithoutWaitingLogsTheCommandOnlyAndClosesBothHandles) {
    EXPECT_TRUE(Run(L"notepad.exe", 1, false));
    EXPECT_EQ(system.LogMessages(), Lines{"[RunCmd] strCmd = notepad.exe"});
    EXPECT_EQ(system.calls, (Calls{"Append", "CreateProcess", "Close process", "Close thread"}));
}

TEST_F(RunCmdFixture, AnyNonZeroWaitFlagWaitsAndZeroDoesNot) {
    for (const short flag : {1, -1, 2, 0}) {
        fake::FakeSystem system;
        logging::DebugLog log{system};
        // The COM layer turns VARIANT_BOOL into bool as "non-zero".
        EXPECT_TRUE(exec::RunCmd(system, log, L"x", 1, flag != 0));
        const bool waited = std::count(system.calls.begin(), system.calls.end(), "Wait") == 1;
        EXPECT_EQ(waited, flag != 0) << "bWait=" << flag;
    }
}

TEST_F(RunCmdFixture, WaitingSucceedsWhateverTheExitCode) {
    EXPECT_TRUE(Run(L"exit3.exe"));
    EXPECT_EQ(system.calls, (Calls{"Append", "CreateProcess", "Wait", "ExitCode", "Close process",
                                   "Close thread"}));
    EXPECT_TRUE(system.openHandles.empty());
}

// Each failing step: its log line with the last error read right after it, result false, and
// both handles closed.
TEST_F(RunCmdFixture, EveryFailingStepLogsItsPositionAndReturnsFalse) {
    const struct {
        const char* name;
        std::function<void(fake::FakeSystem&)> arrange;
        const char* line;
    } cases[] = {
        {"start", [](fake::FakeSystem& s) { s.createProcessResult = FALSE; s.lastErrors = {2}; },
         "[RunCmd] Pos=10001, ErrorCode=2"},
        {"abandoned wait", [](fake::FakeSystem& s) { s.waitResult = WAIT_ABANDONED; s.lastErrors = {0}; },
         "[RunCmd] Pos=10002, ErrorCode=0"},
        {"failed wait", [](fake::FakeSystem& s) { s.waitResult = WAIT_FAILED; s.lastErrors = {6}; },
         "[RunCmd] Pos=10003, ErrorCode=6"},
        {"timeout value", [](fake::FakeSystem& s) { s.waitResult = WAIT_TIMEOUT; s.lastErrors = {1460}; },
         "[RunCmd] Pos=10003, ErrorCode=1460"},
        {"exit code", [](fake::FakeSystem& s) { s.exitCodeResult = FALSE; s.lastErrors = {5}; },
         "[RunCmd] Pos=10004, ErrorCode=5"},
        {"close process", [](fake::FakeSystem& s) { s.closeResults[fake::kProcess] = FALSE; s.lastErrors = {6}; },
         "[RunCmd] Pos=10005, ErrorCode=6"},
        {"close thread", [](fake::FakeSystem& s) { s.closeResults[fake::kThread] = FALSE; s.lastErrors = {6}; },
         "[RunCmd] Pos=10006, ErrorCode=6"},
        {"negative error code", [](fake::FakeSystem& s) { s.createProcessResult = FALSE; s.lastErrors = {0x80070005}; },
         "[RunCmd] Pos=10001, ErrorCode=-2147024891"},
    };
    for (const auto& c : cases) {
        fake::FakeSystem system;
        logging::DebugLog log{system};
        c.arrange(system);
        EXPECT_FALSE(exec::RunCmd(system, log, L"prog.exe", 1, true)) << c.name;
        EXPECT_EQ(system.LogMessages(), (Lines{"[RunCmd] strCmd = prog.exe", c.line})) << c.name;
        EXPECT_TRUE(system.openHandles.empty()) << c.name;
    }
}

TEST_F(RunCmdFixture, AFailedProcessCloseStillClosesTheThread) {
    system.closeResults[fake::kProcess] = FALSE;
    EXPECT_FALSE(Run(L"x", 1, false));
    EXPECT_EQ(system.calls, (Calls{"Append", "CreateProcess", "Close process", "Append", "Close thread"}));
}

TEST_F(RunCmdFixture, ShowWindowOutsideSixteenBitsOverflowsBeforeAnythingHappens) {
    for (const long show : {32768L, -32769L, 0x7FFFFFFFL}) {
        fake::FakeSystem system;
        logging::DebugLog log{system};
        try {
            exec::RunCmd(system, log, L"x", show, true);
            ADD_FAILURE() << show << " was accepted";
        } catch (const exec::CallFailure& failure) {
            EXPECT_EQ(failure.number(), 6);
            EXPECT_EQ(failure.description(), L"Overflow");
        }
        EXPECT_TRUE(system.calls.empty()) << show;
    }
}

TEST_F(RunCmdFixture, ShowWindowAtTheSixteenBitLimitsIsAccepted) {
    for (const long show : {32767L, -32768L}) {
        fake::FakeSystem system;
        logging::DebugLog log{system};
        EXPECT_TRUE(exec::RunCmd(system, log, L"x", show, false));
        EXPECT_EQ(static_cast<short>(system.startupInfo.wShowWindow), show);
    }
}

TEST_F(RunCmdFixture, AnUnwritableLogChangesNoResult) {
    system.appendFails = true;
    EXPECT_TRUE(Run(L"x"));
    system.createProcessResult = FALSE;
    EXPECT_FALSE(Run(L"x"));
    EXPECT_TRUE(system.files.empty());
}

// Text the code page has goes through byte for byte.
TEST_F(RunCmdFixture, CommandLineReachesTheSystemInTheAnsiCodePage) {
    const struct {
        UINT codePage;
        std::wstring command;
        std::string ansi;
    } cases[] = {
        {1252, L"echo caf\u00e9 \u00fc\u00df \u20ac", "echo caf\xe9 \xfc\xdf \x80"},
        {932, L"echo \u65e5\u672c \u0416", "echo \x93\xfa\x96\x7b \x84\x47"},
        {65001, L"echo \u0416\u65e5", "echo \xd0\x96\xe6\x97\xa5"},
    };
    for (const auto& c : cases) {
        fake::FakeSystem system;
        logging::DebugLog log{system};
        system.codePage = c.codePage;
        EXPECT_TRUE(exec::RunCmd(system, log, c.command, 1, false)) << c.codePage;
        EXPECT_EQ(system.commandLine, c.ansi) << c.codePage;
    }
}

// A character the code page lacks would reach the system as '?', which is another command line
// (and a wildcard): nothing is started, and the log says why.
TEST_F(RunCmdFixture, ACommandLineTheCodePageCannotCarryIsRefusedBeforeAnythingStarts) {
    const struct {
        const char* name;
        UINT codePage;
        std::wstring command;
        const char* logged;
    } cases[] = {
        {"Cyrillic in 1252", 1252, L"cmd /c del \"C:\\data\\\u0416\u0430\u043d\u0440.txt\"",
         "cmd /c del \"C:\\data\\????.txt\""},
        {"a full-width quotation mark in 1252", 1252, L"x \uff02a b\uff02", "x ?a b?"},
        {"an accent 932 lacks", 932, L"type caf\u00e9.txt", "type caf?.txt"},
        // UTF-8 takes no substitute report: the way back shows the lone surrogate.
        {"a lone surrogate in UTF-8", 65001, L"echo \xd800", "echo \xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        fake::FakeSystem system;
        logging::DebugLog log{system};
        system.codePage = c.codePage;
        EXPECT_FALSE(exec::RunCmd(system, log, c.command, 1, true)) << c.name;
        EXPECT_EQ(system.LogMessages(),
                  (Lines{std::string("[RunCmd] strCmd = ") + c.logged,
                         "[RunCmd] Pos=10001, ErrorCode=1113"}))
            << c.name;
        EXPECT_EQ(system.calls, (Calls{"Append", "Append"})) << c.name;
    }
}

TEST_F(RunCmdFixture, OverflowStillComesBeforeTheRefusal) {
    EXPECT_THROW(Run(L"echo \u0416", 32768), exec::CallFailure);
    EXPECT_TRUE(system.calls.empty());
}

}  // namespace
