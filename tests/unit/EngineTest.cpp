#include "FakeSystem.h"
#include "exec/CallFailure.h"
#include "exec/Engine.h"
#include "exec/RunCmd.h"
#include "log/DebugLog.h"

#include <gtest/gtest.h>

namespace {

using Lines = std::vector<std::string>;

struct EngineFixture : ::testing::Test {
    fake::FakeSystem system;
    logging::DebugLog log{system};
    std::vector<std::pair<std::wstring, long>> captured;

    exec::CapturedRun Recorder(std::wstring output = L"engine output") {
        return [this, output](std::wstring_view commandLine, long show) {
            captured.emplace_back(commandLine, show);
            return os::Bstr(output);
        };
    }
};

TEST_F(EngineFixture, MissingEngineIsReportedInTheResultAndOneLogLine) {
    const os::Bstr result = exec::Morvane(system, log, L"a.doc", Recorder());
    EXPECT_EQ(result.view(), L"C:\\App\\morvane.dll file is not exist.");
    EXPECT_EQ(system.LogMessages(), Lines{"morvane: C:\\App\\morvane.dll file is not exist."});
    EXPECT_TRUE(captured.empty());
}

TEST_F(EngineFixture, RunsTheQuotedEngineHiddenWithTheArgumentsUntouched) {
    const struct {
        std::wstring home;
        std::wstring arguments;
        std::wstring commandLine;
    } cases[] = {
        {L"C:\\App\\", L"-i \"in file.doc\" -o out.pdf",
         L"\"C:\\App\\morvane.dll\" -i \"in file.doc\" -o out.pdf"},
        {L"C:\\App\\", L"", L"\"C:\\App\\morvane.dll\" "},
        {L"C:\\Program Files\\Kel vora\\", L"x", L"\"C:\\Program Files\\Kel vora\\morvane.dll\" x"},
    };
    for (const auto& c : cases) {
        fake::FakeSystem system;
        logging::DebugLog log{system};
        system.modulePath = c.home + L"morvaneCom.exe";
        system.existingFiles = {c.home + L"morvane.dll"};
        captured.clear();
        EXPECT_EQ(exec::Morvane(system, log, c.arguments, Recorder()).view(), L"engine output");
        ASSERT_EQ(captured.size(), 1u);
        EXPECT_EQ(captured[0].first, c.commandLine);
        EXPECT_EQ(captured[0].second, 0);
    }
}

TEST_F(EngineFixture, LogsTheEngineCommandLineBeforeTheCapturedRun) {
    system.existingFiles = {L"C:\\App\\morvane.dll"};
    exec::Morvane(system, log, L"", [&](std::wstring_view, long) {
        EXPECT_EQ(system.LogMessages(), Lines{"morvane: \"C:\\App\\morvane.dll\" "});
        return os::Bstr(L"");
    });
}

TEST_F(EngineFixture, AFailedCapturedRunBecomesTheCallsFailure) {
    system.existingFiles = {L"C:\\App\\morvane.dll"};
    try {
        exec::Morvane(system, log, L"x", [](std::wstring_view, long) -> os::Bstr {
            throw exec::CallFailure(7, L"Out of memory");
        });
        ADD_FAILURE() << "no failure";
    } catch (const exec::CallFailure& failure) {
        EXPECT_EQ(failure.number(), 7);
        EXPECT_EQ(failure.description(), L"Out of memory");
    }
}

// Through the real captured run: an engine path or arguments that the code page cannot carry
// start nothing, and the refusal is logged by RunCmd2.
TEST_F(EngineFixture, ACommandLineTheCodePageCannotCarryIsRefusedByTheCapturedRun) {
    const struct {
        std::wstring home;
        std::wstring arguments;
        std::string logged;  // the engine command line as the ANSI log shows it
    } cases[] = {
        {L"C:\\\u0416\u0430\u043d\u0440\\", L"a.doc", "\"C:\\????\\morvane.dll\" a.doc"},
        {L"C:\\App\\", L"\u0416.doc", "\"C:\\App\\morvane.dll\" ?.doc"},
    };
    for (const auto& c : cases) {
        fake::FakeSystem system;
        logging::DebugLog log{system};
        system.modulePath = c.home + L"morvaneCom.exe";
        system.existingFiles = {c.home + L"morvane.dll"};
        const exec::CapturedRun runCaptured = [&](std::wstring_view commandLine, long show) {
            return exec::RunCmd2(system, log, commandLine, show);
        };
        EXPECT_EQ(exec::Morvane(system, log, c.arguments, runCaptured).view(),
                  L"failed to execute command");
        EXPECT_EQ(system.LogMessages(),
                  (Lines{"morvane: " + c.logged, "[RunCmd2] strCmd = " + c.logged,
                         "[RunCmd2] Pos=20001, ErrorCode=1113"}));
        EXPECT_EQ(system.CallCount("CreateProcess"), 0u);
        EXPECT_TRUE(system.openHandles.empty());
    }
}

}  // namespace
