#include "FakeSystem.h"
#include "exec/CallFailure.h"
#include "exec/ReadLoop.h"
#include "exec/RunCmd.h"
#include "log/DebugLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <new>

namespace {

using Calls = std::vector<std::string>;
using Lines = std::vector<std::string>;

struct RunCmd2Fixture : ::testing::Test {
    fake::FakeSystem system;
    logging::DebugLog log{system};

    std::wstring Run(const std::wstring& command = L"prog.exe", long show = 0) {
        return std::wstring(exec::RunCmd2(system, log, command, show).view());
    }
};

TEST_F(RunCmd2Fixture, StartsWithOutputAndErrorOnTheInheritablePipe) {
    system.reads = {{"hello"}};
    EXPECT_EQ(Run(L"cmd /c dir", 0), L"hello");
    EXPECT_EQ(system.pipeAttributes.nLength, 12u);
    EXPECT_EQ(system.pipeAttributes.lpSecurityDescriptor, nullptr);
    EXPECT_EQ(system.pipeAttributes.bInheritHandle, TRUE);
    EXPECT_EQ(system.startupInfo.cb, 68u);
    EXPECT_EQ(system.startupInfo.dwFlags, 0x101u);
    EXPECT_EQ(system.startupInfo.wShowWindow, 0);
    EXPECT_EQ(system.startupInfo.hStdInput, nullptr);
    EXPECT_EQ(system.startupInfo.hStdOutput, fake::kWriteEnd);
    EXPECT_EQ(system.startupInfo.hStdError, fake::kWriteEnd);
    EXPECT_EQ(system.inheritHandles, TRUE);
    EXPECT_EQ(system.commandLine, "cmd /c dir");
    EXPECT_EQ(system.LogMessages(), (Lines{"[RunCmd2] strCmd = cmd /c dir",
                                           "[RunCmd2] strReturn=hello"}));
}

// The write end is closed before the first read, messages are served after every read (the
// last, failing one too), and everything is closed at the end.
TEST_F(RunCmd2Fixture, ClosesTheWriteEndBeforeServingAnyMessage) {
    system.reads = {{"a"}, {"b"}};
    EXPECT_EQ(Run(), L"ab");
    EXPECT_EQ(system.calls, (Calls{"Append", "CreatePipe", "Uninherit read", "CreateProcess",
                                   "Close write", "Read",
                                   "Pump", "Read", "Pump", "Read", "Pump", "ExitCode",
                                   "Close process", "Close thread", "Close read", "Append"}));
    EXPECT_TRUE(system.openHandles.empty());
}

TEST_F(RunCmd2Fixture, NoOutputGivesTheEmptyStringAndABareReturnLine) {
    EXPECT_EQ(Run(), L"");
    EXPECT_EQ(system.LogMessages(), (Lines{"[RunCmd2] strCmd = prog.exe", "[RunCmd2] strReturn="}));
}

TEST_F(RunCmd2Fixture, PipeFailureLogsPosition20000) {
    system.pipeResult = FALSE;
    system.lastErrors = {8};
    EXPECT_EQ(Run(), L"failed to execute command");
    EXPECT_EQ(system.LogMessages(), (Lines{"[RunCmd2] strCmd = prog.exe",
                                           "[RunCmd2] Pos=20000, ErrorCode=8"}));
    EXPECT_EQ(std::count(system.calls.begin(), system.calls.end(), "CreateProcess"), 0);
}

TEST_F(RunCmd2Fixture, LaunchFailureLogsPosition20001AndClosesBothPipeEnds) {
    system.createProcessResult = FALSE;
    system.lastErrors = {2};
    EXPECT_EQ(Run(L"missing.exe"), L"failed to execute command");
    EXPECT_EQ(system.LogMessages(), (Lines{"[RunCmd2] strCmd = missing.exe",
                                           "[RunCmd2] Pos=20001, ErrorCode=2"}));
    EXPECT_TRUE(system.openHandles.empty());
    EXPECT_EQ(std::count(system.calls.begin(), system.calls.end(), "Read"), 0);
}

TEST_F(RunCmd2Fixture, AReadFailingMidwayReturnsWhatWasRead) {
    system.reads = {{"first "}, {"second"}, {"", FALSE}, {"never read"}};
    EXPECT_EQ(Run(), L"first second");
    EXPECT_EQ(system.reads.size(), 1u);
    EXPECT_EQ(system.LogMessages().back(), "[RunCmd2] strReturn=first second");
}

TEST_F(RunCmd2Fixture, FailingExitCodeQueryStillReturnsTheOutputWithoutAReturnLine) {
    system.reads = {{"text"}};
    system.exitCodeResult = FALSE;
    EXPECT_EQ(Run(), L"text");
    EXPECT_EQ(system.LogMessages(), Lines{"[RunCmd2] strCmd = prog.exe"});
    EXPECT_TRUE(system.openHandles.empty());
}

TEST_F(RunCmd2Fixture, FailingClosesChangeNothing) {
    system.reads = {{"out"}};
    for (HANDLE h : {fake::kProcess, fake::kThread, fake::kReadEnd, fake::kWriteEnd}) {
        system.closeResults[h] = FALSE;
    }
    EXPECT_EQ(Run(), L"out");
    EXPECT_EQ(system.LogMessages().size(), 2u);
}

TEST_F(RunCmd2Fixture, OverflowAfterTheCommandLineIsLoggedWithBothPipeEndsClosed) {
    for (const long show : {32768L, -32769L}) {
        fake::FakeSystem system;
        logging::DebugLog log{system};
        EXPECT_THROW(exec::RunCmd2(system, log, L"x", show), exec::CallFailure);
        EXPECT_EQ(system.LogMessages(), Lines{"[RunCmd2] strCmd = x"});
        EXPECT_EQ(std::count(system.calls.begin(), system.calls.end(), "CreateProcess"), 0);
        EXPECT_TRUE(system.openHandles.empty());
    }
}

TEST_F(RunCmd2Fixture, OverflowCannotHappenWhenThePipeFails) {
    system.pipeResult = FALSE;
    EXPECT_EQ(Run(L"x", 32768), L"failed to execute command");
}

TEST_F(RunCmd2Fixture, LargeOutputArrivesWholeAndInOrder) {
    std::string expected;
    for (int chunk = 0; chunk < 250; ++chunk) {
        std::string bytes(10000, static_cast<char>('a' + chunk % 26));
        expected += bytes;
        system.reads.push_back({bytes});
    }
    const std::wstring result = Run();
    ASSERT_EQ(result.size(), expected.size());
    EXPECT_TRUE(std::equal(result.begin(), result.end(), expected.begin()));
    EXPECT_EQ(system.LogMessages().back(), "[RunCmd2] strReturn=" + expected);
}

TEST_F(RunCmd2Fixture, ZeroBytesComeBackAsZeroCharacters) {
    system.reads = {{std::string("a\0b\0", 4)}};
    EXPECT_EQ(Run(), std::wstring(L"a\0b\0", 4));
}

TEST_F(RunCmd2Fixture, DoubleByteCharacterSplitAcrossTwoReadsStaysWhole) {
    system.codePage = 932;
    // U+65E5 is 0x93 0xFA in code page 932; the lead byte ends the first read.
    system.reads = {{std::string(9999, 'x') + "\x93"}, {"\xfa" "end"}};
    EXPECT_EQ(Run(), std::wstring(9999, L'x') + L"\u65e5end");
}

TEST_F(RunCmd2Fixture, CallsServedBetweenReadsLogBetweenTheOuterCallsLines) {
    system.reads = {{"outer"}};
    bool nested = false;
    system.onPump = [&] {
        if (nested) return;
        nested = true;
        fake::FakeSystem inner;  // the nested call's own handles, same log file
        inner.reads = {{"inner"}};
        inner.files = system.files;
        logging::DebugLog innerLog{inner};
        EXPECT_EQ(exec::RunCmd2(inner, innerLog, L"second", 0).view(), L"inner");
        system.files = inner.files;
    };
    EXPECT_EQ(Run(L"first"), L"outer");
    EXPECT_EQ(system.LogMessages(),
              (Lines{"[RunCmd2] strCmd = first", "[RunCmd2] strCmd = second",
                     "[RunCmd2] strReturn=inner", "[RunCmd2] strReturn=outer"}));
}

// The pipe is made inheritable, as the child needs its write end; the read end stops being so
// before anything can be started, so no child holds it (its own or an outer capture's).
TEST_F(RunCmd2Fixture, OnlyTheWriteEndCanBeInheritedByTheChild) {
    system.reads = {{"x"}};
    EXPECT_EQ(Run(), L"x");
    EXPECT_EQ(std::vector<std::string>(system.calls.begin() + 1, system.calls.begin() + 4),
              (Calls{"CreatePipe", "Uninherit read", "CreateProcess"}));
    EXPECT_EQ(system.inheritedHandles, std::vector<HANDLE>{fake::kWriteEnd});
}

TEST_F(RunCmd2Fixture, AReadEndThatStaysInheritableFailsLikeThePipe) {
    system.setHandleInformationResult = FALSE;
    system.lastErrors = {6};
    EXPECT_EQ(Run(), L"failed to execute command");
    EXPECT_EQ(system.LogMessages(), (Lines{"[RunCmd2] strCmd = prog.exe",
                                           "[RunCmd2] Pos=20000, ErrorCode=6"}));
    EXPECT_EQ(system.CallCount("CreateProcess"), 0u);
    EXPECT_TRUE(system.openHandles.empty());
}

// Refused like any failed start: after the pipe, which is closed again; the overflow still wins.
TEST_F(RunCmd2Fixture, ACommandLineTheCodePageCannotCarryIsRefusedBeforeAnythingStarts) {
    const std::wstring cyrillic = L"cmd /c del \"C:\\data\\\u0416\u0430\u043d\u0440.txt\"";
    EXPECT_EQ(Run(cyrillic), L"failed to execute command");
    EXPECT_EQ(system.LogMessages(),
              (Lines{"[RunCmd2] strCmd = cmd /c del \"C:\\data\\????.txt\"",
                     "[RunCmd2] Pos=20001, ErrorCode=1113"}));
    EXPECT_EQ(system.calls, (Calls{"Append", "CreatePipe", "Uninherit read", "Append",
                                   "Close write", "Close read"}));

    fake::FakeSystem overflowing;
    logging::DebugLog overflowingLog{overflowing};
    EXPECT_THROW(exec::RunCmd2(overflowing, overflowingLog, cyrillic, 32768), exec::CallFailure);
    EXPECT_EQ(overflowing.LogMessages(),
              Lines{"[RunCmd2] strCmd = cmd /c del \"C:\\data\\????.txt\""});
    EXPECT_EQ(overflowing.CallCount("CreateProcess"), 0u);
    EXPECT_TRUE(overflowing.openHandles.empty());
}

// Memory running out in the read loop aborts the call (error 7) with every handle closed, so the
// child's next write fails and it can end.
TEST_F(RunCmd2Fixture, MemoryRunningOutWhileReadingClosesEverything) {
    system.reads = {{"first"}, {"", TRUE, /*outOfMemory=*/true}};
    EXPECT_THROW(Run(), std::bad_alloc);
    EXPECT_TRUE(system.openHandles.empty());
    EXPECT_EQ(system.LogMessages(), Lines{"[RunCmd2] strCmd = prog.exe"});
}

TEST(CaptureLimit, FitsAStringAndTheConversionsIntLengths) {
    EXPECT_LE(exec::CaptureLimit(), static_cast<size_t>(INT_MAX));
    EXPECT_LE(exec::CaptureLimit(), std::string().max_size());
    EXPECT_GE(exec::CaptureLimit(), std::min<size_t>(INT_MAX, std::string().max_size()));
}

// Room for one whole read must be left under the limit before each read; past that the capture
// is memory the call cannot have, never a string past its length limit.
TEST(ReadUntilEnd, StopsWithOutOfMemoryBeforeAReadCouldPassTheLimit) {
    const struct {
        size_t limit;
        bool fits;
    } cases[] = {{30000, true}, {29999, false}, {20000, false}, {9999, false}};
    for (const auto& c : cases) {
        fake::FakeSystem system;
        system.reads = {{std::string(10000, 'a')}, {std::string(10000, 'b')}};
        if (c.fits) {
            EXPECT_EQ(exec::ReadUntilEnd(system, fake::kReadEnd, c.limit).size(), 20000u);
        } else {
            EXPECT_THROW(exec::ReadUntilEnd(system, fake::kReadEnd, c.limit), std::bad_alloc)
                << c.limit;
        }
        EXPECT_EQ(system.CallCount("Read"), c.fits ? 3u : std::min<size_t>(c.limit / 10000, 2))
            << c.limit;
    }
}

}  // namespace
