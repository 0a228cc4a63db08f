// The runner against the real system: real fixture programs under the real process, pipe,
// job and code page calls.

#include "RunnerSupport.h"
#include "os/ProcessApi.h"
#include "runner/Runner.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using runner_test::CollectingLog;
using runner_test::FixturePath;

std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

std::wstring Probe(const std::wstring& arguments) {
    return Quoted(FixturePath(L"probe")) + L" " + arguments;
}

struct RealRunner : ::testing::Test {
    os::ProcessApi& system = runner::RealProcessApi();
    CollectingLog log;

    runner::RunOutcome Run(const std::wstring& commandLine, DWORD timeout = INFINITE,
                           const std::wstring& encoding = L"ansi",
                           const std::wstring& directory = L"") {
        runner::StartOptions options;
        options.commandLine = commandLine;
        options.workingDirectory = directory;
        options.encoding = runner::ParseEncoding(system, encoding);
        return runner::Run(system, log, options, timeout);
    }
    std::shared_ptr<runner::Process> Start(const std::wstring& commandLine) {
        runner::StartOptions options;
        options.commandLine = commandLine;
        options.encoding = runner::ParseEncoding(system, L"ansi");
        return runner::Process::Start(system, log, L"Start", options);
    }
};

// The ids in "pid N" lines, in the order written.
std::vector<DWORD> PidsIn(std::wstring_view output) {
    std::vector<DWORD> pids;
    for (size_t at = output.find(L"pid "); at != std::wstring_view::npos;
         at = output.find(L"pid ", at + 4)) {
        pids.push_back(static_cast<DWORD>(std::wcstoul(output.data() + at + 4, nullptr, 10)));
    }
    return pids;
}

// Gone, or ending within the allowance.
bool ProcessEnds(DWORD pid, DWORD allowance = 3000) {
    const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!process) return true;
    const bool ended = ::WaitForSingleObject(process, allowance) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return ended;
}

// Waits until the output shows `count` process ids.
std::vector<DWORD> WaitForPids(runner::Process& process, size_t count) {
    for (int tries = 0; tries < 200; ++tries) {
        const std::vector<DWORD> pids = PidsIn(process.Output().view());
        if (pids.size() >= count) return pids;
        process.Wait(50);
    }
    return {};
}

// A program that starts a grandchild with its own output, both then sleeping for a minute.
const std::wstring kTreeArguments =
    L"spawn " + Quoted(L"\\\"" + FixturePath(L"probe") + L"\\\" pid sleep 60000") +
    L" sleep 200 pid sleep 60000";

// The output pipes' access list, as the system builds it: the process's own user and SYSTEM,
// full access each, nobody else, not inherited from anywhere. (Wine keeps such a list but does
// not enforce it on pipes: what another user could do is Windows' alone to show.)
TEST_F(RealRunner, TheOutputPipesDescriptorLetsInTheOwnUserAndSystemAlone) {
    std::vector<unsigned char> descriptor = system.OwnUserOnlyDescriptor();
    ASSERT_FALSE(descriptor.empty()) << ::GetLastError();
    const PSECURITY_DESCRIPTOR sd = descriptor.data();
    ASSERT_TRUE(::IsValidSecurityDescriptor(sd));
    BOOL present = FALSE;
    BOOL defaulted = TRUE;
    PACL acl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted));
    ASSERT_TRUE(present && acl);
    EXPECT_FALSE(defaulted);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0);
    HANDLE token = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    unsigned char user[256] = {};
    DWORD size = sizeof(user);
    ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user, size, &size));
    ::CloseHandle(token);
    unsigned char systemSid[SECURITY_MAX_SID_SIZE] = {};
    DWORD systemSize = sizeof(systemSid);
    ASSERT_TRUE(::CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &systemSize));
    const PSID expected[] = {reinterpret_cast<TOKEN_USER*>(user)->User.Sid, systemSid};
    ASSERT_EQ(acl->AceCount, 2u);
    for (DWORD index = 0; index < acl->AceCount; ++index) {
        void* entry = nullptr;
        ASSERT_TRUE(::GetAce(acl, index, &entry));
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << index;
        EXPECT_EQ(ace->Mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS)) << index;
        EXPECT_TRUE(::EqualSid(const_cast<DWORD*>(&ace->SidStart), expected[index])) << index;
    }
}

// The pipes' names take their random part from the system's generator: no two alike.
TEST_F(RealRunner, TheSystemsRandomSourceGivesFreshBytesEachTime) {
    unsigned char first[16] = {};
    unsigned char second[16] = {};
    ASSERT_TRUE(system.GenerateRandom(first, sizeof(first)));
    ASSERT_TRUE(system.GenerateRandom(second, sizeof(second)));
    EXPECT_NE(std::memcmp(first, second, sizeof(first)), 0);
    EXPECT_NE(std::memcmp(first, std::vector<unsigned char>(16).data(), sizeof(first)), 0);
}

TEST_F(RealRunner, ExitCodesAndBothStreamsOnOnePipe) {
    struct Case {
        std::wstring arguments;
        DWORD exitCode;
        std::wstring output;
    } cases[] = {
        {L"out A err B out C", 0, L"ABC"},
        {L"exit 3", 3, L""},
        {L"out x exit -1", 0xFFFFFFFFu, L"x"},
    };
    for (const Case& c : cases) {
        const runner::RunOutcome outcome = Run(Probe(c.arguments));
        EXPECT_EQ(outcome.exitCode, c.exitCode) << c.arguments;
        EXPECT_EQ(outcome.output.view(), c.output) << c.arguments;
        EXPECT_FALSE(outcome.timedOut);
        EXPECT_NE(outcome.processId, 0u);
        EXPECT_GE(outcome.seconds, 0.0);
        EXPECT_LT(outcome.seconds, 30.0) << "seconds, not milliseconds";
    }
    EXPECT_EQ(log.entries.back(), L"[Run] ExitCode=-1, TimedOut=False, Terminated=False, Bytes=1");
}

TEST_F(RealRunner, TheCommandLineArrivesExactlyAsUnicode) {
    const std::wstring commandLine = Probe(L"wcmdline Привет 日本語 \"a  b\"");
    const runner::RunOutcome outcome = Run(commandLine, INFINITE, L"utf-16");
    EXPECT_EQ(outcome.output.view(), commandLine);
    EXPECT_EQ(log.entries.front(), L"[Run] strCmd = " + commandLine);
}

TEST_F(RealRunner, InputIsTheNulDeviceAndNoOtherHandleIsInherited) {
    SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
    const HANDLE event = ::CreateEventW(&inheritable, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    const std::wstring value = std::to_wstring(reinterpret_cast<ULONG_PTR>(event));
    const runner::RunOutcome outcome = Run(Probe(L"stdin handle " + value));
    ::CloseHandle(event);
    EXPECT_EQ(outcome.output.view(), L"stdin 0\nhandle invalid");
}

TEST_F(RealRunner, TheWorkingDirectoryIsTheOneGiven) {
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    std::wstring directory(temp);
    if (directory.size() > 3 && directory.back() == L'\\') directory.pop_back();
    const runner::RunOutcome outcome = Run(Probe(L"cwd"), INFINITE, L"ansi", directory);
    EXPECT_EQ(_wcsicmp(std::wstring(outcome.output.view()).c_str(), directory.c_str()), 0)
        << std::wstring(outcome.output.view());
    EXPECT_EQ(log.entries[1], L"[Run] WorkingDirectory = " + directory);
}

TEST_F(RealRunner, FailuresToStartRaiseTheSystemsErrorAndAreLogged) {
    struct Case {
        std::wstring commandLine;
        std::wstring directory;
        DWORD error;
    } cases[] = {
        {L"\"C:\\no such dir\\nothing.exe\" x", L"", ERROR_PATH_NOT_FOUND},
        {L"nothing-here-at-all.exe", L"", ERROR_FILE_NOT_FOUND},
        {Probe(L"out x"), L"C:\\no such directory", ERROR_DIRECTORY},
    };
    for (const Case& c : cases) {
        log.entries.clear();
        try {
            Run(c.commandLine, INFINITE, L"ansi", c.directory);
            ADD_FAILURE() << "started: " << std::string(c.commandLine.begin(), c.commandLine.end());
        } catch (const runner::RunFailure& failure) {
            // Wine reports a missing directory in a path as "file not found" too.
            if (c.error == ERROR_PATH_NOT_FOUND &&
                failure.status() == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
                continue;
            }
            EXPECT_EQ(failure.status(), HRESULT_FROM_WIN32(c.error));
            EXPECT_EQ(failure.description(), system.MessageText(c.error));
            EXPECT_FALSE(failure.description().empty());
            ASSERT_FALSE(log.entries.empty());
            wchar_t code[16];
            std::swprintf(code, 16, L"%08lX", static_cast<unsigned long>(HRESULT_FROM_WIN32(c.error)));
            EXPECT_EQ(log.entries.back(),
                      L"[Run] Error=0x" + std::wstring(code) + L", " + failure.description());
        }
    }
}

TEST_F(RealRunner, TheTimeoutEndsTheProgramAndItsGrandchild) {
    const auto began = std::chrono::steady_clock::now();
    // Two seconds: time enough for both to start and report, even on a loaded machine.
    const runner::RunOutcome outcome = Run(Probe(kTreeArguments), 2000);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("a 60-second tree with a 2-second timeout came back after %.3f s\n", elapsed);
    EXPECT_TRUE(outcome.timedOut);
    EXPECT_EQ(outcome.exitCode, 1u);
    const std::vector<DWORD> pids = PidsIn(outcome.output.view());
    ASSERT_EQ(pids.size(), 2u) << std::wstring(outcome.output.view()).size();
    for (DWORD pid : pids) EXPECT_TRUE(ProcessEnds(pid)) << pid;
    EXPECT_GE(outcome.seconds, 2.0);
    EXPECT_EQ(log.entries.back().rfind(L"[Run] ExitCode=1, TimedOut=True, Terminated=True, Bytes=", 0), 0u);
}

// The program has exited; a grandchild it left in the background still holds the output.
// Releasing the process object ends that grandchild too, not only a program that still runs.
TEST_F(RealRunner, ReleasingAfterTheProgramExitedEndsTheChildThatHoldsItsOutput) {
    const std::wstring background =
        L"spawn " + Quoted(L"\\\"" + FixturePath(L"probe") + L"\\\" pid sleep 60000") + L" sleep 200 exit 0";
    auto process = Start(Probe(background));
    const std::vector<DWORD> pids = WaitForPids(*process, 1);
    ASSERT_EQ(pids.size(), 1u);
    for (int tries = 0; tries < 200 && process->Running(); ++tries) ::Sleep(25);
    ASSERT_FALSE(process->Running()) << "the program itself has exited";
    EXPECT_FALSE(process->Wait(0)) << "its output has not ended: the grandchild holds it";
    process.reset();
    EXPECT_TRUE(ProcessEnds(pids[0])) << "the grandchild outlived the release";
    EXPECT_EQ(log.entries.back().rfind(L"[Start] ExitCode=0, TimedOut=False, Terminated=True, ", 0), 0u)
        << std::wstring(log.entries.back());
}

// A limit past 49.7 days is no limit (INFINITE), and the longest finite one is still that long:
// neither may come round to a short wait, in the conversion or in the wait.
TEST_F(RealRunner, LimitsPastTheLongestFiniteWaitDoNotEndATwoSecondProgram) {
    for (const double seconds : {4294967.25, 4294968.0}) {
        const runner::RunOutcome outcome =
            Run(Probe(L"sleep 2000 exit 5"), runner::TimeoutFromSeconds(seconds));
        EXPECT_FALSE(outcome.timedOut) << seconds;
        EXPECT_EQ(outcome.exitCode, 5u) << seconds;
        EXPECT_GE(outcome.seconds, 1.9) << seconds;
        EXPECT_LT(outcome.seconds, 30.0) << seconds;
    }
}

// A program whose DLL is missing ends before its main with STATUS_DLL_NOT_FOUND. On Windows,
// under the error mode 0 a child inherits by default, it would first wait on a "system error"
// box, here until the timeout. Wine shows no such box and passes no error mode on, so this shows
// the outcome and that the server's own mode is back afterwards; the fake (RunnerProcessTest)
// shows the mode the program is created with.
TEST_F(RealRunner, AProgramMissingADllEndsAtOnceAndTheServersErrorModeStays) {
    constexpr DWORD kDllNotFound = 0xC0000135;  // STATUS_DLL_NOT_FOUND
    const UINT before = ::SetErrorMode(SEM_NOOPENFILEERRORBOX);
    const runner::RunOutcome outcome = Run(Quoted(FixturePath(L"needs_missing_dll")), 30000);
    EXPECT_EQ(::GetErrorMode(), static_cast<UINT>(SEM_NOOPENFILEERRORBOX));
    ::SetErrorMode(before);
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.exitCode, kDllNotFound);
    EXPECT_LT(outcome.seconds, 10.0);
}

TEST_F(RealRunner, TerminateAndReleaseEndTheWholeTree) {
    for (bool byRelease : {false, true}) {
        std::shared_ptr<runner::Process> process = Start(Probe(kTreeArguments));
        const std::vector<DWORD> pids = WaitForPids(*process, 2);
        ASSERT_EQ(pids.size(), 2u);
        EXPECT_TRUE(process->Running());
        if (byRelease) {
            process.reset();
        } else {
            process->Terminate();
            EXPECT_FALSE(process->Running());
            DWORD code = 0;
            EXPECT_TRUE(process->ExitCode(code));
            EXPECT_EQ(code, 1u);
            EXPECT_TRUE(process->Wait(0));
        }
        for (DWORD pid : pids) EXPECT_TRUE(ProcessEnds(pid)) << pid << (byRelease ? " release" : " terminate");
        process.reset();
        EXPECT_EQ(log.entries.back().rfind(L"[Start] ExitCode=1, TimedOut=False, Terminated=True, Bytes=", 0), 0u);
    }
}

TEST_F(RealRunner, StartCollectsInTheBackgroundAndWaitTellsTheEnd) {
    std::shared_ptr<runner::Process> process = Start(Probe(L"out first sleep 1500 out second exit 4"));
    DWORD code = 0;
    // However slowly the program starts, it writes "first", then sleeps for a while.
    for (int tries = 0; tries < 100 && process->Output().view().empty(); ++tries) {
        EXPECT_FALSE(process->Wait(50));
    }
    EXPECT_EQ(process->Output().view(), L"first");
    EXPECT_FALSE(process->Wait(100));
    EXPECT_TRUE(process->Running());
    EXPECT_FALSE(process->ExitCode(code));
    EXPECT_EQ(log.entries.size(), 1u);  // no end yet
    EXPECT_TRUE(process->Wait(INFINITE));
    EXPECT_FALSE(process->Running());
    EXPECT_TRUE(process->ExitCode(code));
    EXPECT_EQ(code, 4u);
    EXPECT_EQ(process->Output().view(), L"firstsecond");
    EXPECT_EQ(process->ByteCount(), 11u);
    EXPECT_GE(process->Seconds(), 1.0);
    process.reset();
    EXPECT_EQ(log.entries, (std::vector<std::wstring>{
                               L"[Start] strCmd = " + Probe(L"out first sleep 1500 out second exit 4"),
                               L"[Start] ExitCode=4, TimedOut=False, Terminated=False, Bytes=11"}));
}

TEST_F(RealRunner, EncodingsDecodeTheFixturesBytes) {
    struct Case {
        std::wstring arguments;
        std::wstring encoding;
        std::wstring text;
    } cases[] = {
        {L"hex 82e9", L"850", L"\u00e9\u00da"},          // OEM 850
        {L"hex 82e9", L"1252", L"\u201a\u00e9"},         // ANSI 1252
        {L"hex e282ac41", L"utf-8", L"\u20acA"},
        {L"hex 41ff42", L"UTF-8", L"A\ufffdB"},          // invalid byte
        {L"hex ac204100", L"utf-16", L"\u20acA"},
        {L"hex 410042", L"utf-16", L"A\ufffd"},          // odd trailing byte
        {L"hex 41000042", L"ansi", std::wstring(L"A\0\0B", 4)},  // zero bytes kept
        {L"hex 82 sleep 300 hex a0", L"932", L"\u3042"},  // split across two reads
    };
    for (const Case& c : cases) {
        const runner::RunOutcome outcome = Run(Probe(c.arguments), INFINITE, c.encoding);
        EXPECT_EQ(outcome.output.view(), c.text) << std::string(c.arguments.begin(), c.arguments.end());
    }
    const UINT oem = ::GetOEMCP();
    const runner::RunOutcome viaOem = Run(Probe(L"hex 82e9"), INFINITE, L"oem");
    const runner::RunOutcome viaNumber = Run(Probe(L"hex 82e9"), INFINITE, std::to_wstring(oem));
    EXPECT_EQ(viaOem.output.view(), viaNumber.output.view());
}

TEST_F(RealRunner, ArgumentArraysArriveAsTheSameArguments) {
    const std::vector<std::vector<std::wstring>> cases = {
        {L"plain", L"two words", L"tab\there"},
        {L"", L"x", L""},
        {L"quote\"inside", L"\"", L"\"\""},
        {L"trailing\\", L"trailing space\\", L"C:\\dir with space\\", L"a\\\\b"},
        {L"back\\\"quote", L"\\\\\"", L"\\"},
    };
    for (const auto& arguments : cases) {
        std::vector<std::wstring> all = {FixturePath(L"probe"), L"argv"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        const runner::RunOutcome outcome = Run(runner::CommandLineFromArguments(all));
        std::wstring expected;
        for (const auto& argument : arguments) expected += argument + std::wstring(1, L'\0');
        EXPECT_EQ(outcome.output.view(), expected) << arguments.size();
    }
}

TEST_F(RealRunner, LargeOutputArrivesWhole) {
    const auto began = std::chrono::steady_clock::now();
    const runner::RunOutcome outcome = Run(Probe(L"flood 64"));
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("64 MiB through the runner: %.3f s, %.1f MiB/s\n", elapsed, 64 / elapsed);
    ASSERT_EQ(outcome.output.size(), 64u << 20);
    EXPECT_EQ(outcome.output.view().find_first_not_of(L'z'), std::wstring_view::npos);
    EXPECT_EQ(log.entries.back(), L"[Run] ExitCode=0, TimedOut=False, Terminated=False, Bytes=67108864");
}

// The quoting against the platform's own parser, for arguments a file name need not allow.
TEST(CommandLineRoundTrip, CommandLineToArgvWGivesBackEveryArgument) {
    const std::vector<std::vector<std::wstring>> cases = {
        {L"C:\\Program Files\\app.exe", L"a b", L"", L"\t", L"x\"y", L"\\\"", L"end\\"},
        {L"prog", L"\\\\server\\share\\", L"\"quoted\"", L"a\\\\\\\"b", L"Привет 日本"},
        {L"prog", L" leading", L"trailing ", L"\\\\", L"\"\\\""},
    };
    for (const auto& arguments : cases) {
        const std::wstring commandLine = runner::CommandLineFromArguments(arguments);
        int count = 0;
        LPWSTR* parsed = ::CommandLineToArgvW(commandLine.c_str(), &count);
        ASSERT_NE(parsed, nullptr);
        std::vector<std::wstring> back(parsed, parsed + count);
        ::LocalFree(parsed);
        EXPECT_EQ(back, arguments) << std::string(commandLine.begin(), commandLine.end());
    }
}

}  // namespace

namespace {

struct BlockedRead {
    os::ProcessApi* system;
    HANDLE readEnd;
    BOOL result = TRUE;
    DWORD error = ERROR_SUCCESS;
};

DWORD WINAPI ReadOnce(LPVOID parameter) {
    auto* read = static_cast<BlockedRead*>(parameter);
    char byte = 0;
    DWORD count = 0;
    read->result = read->system->ReadFile(read->readEnd, &byte, 1, &count);
    read->error = read->system->GetLastError();
    return 0;
}

// The runner's last resort against a writer it cannot end: a blocked pipe read can be
// cancelled from another thread.
TEST(RealProcessApi, CancelSynchronousIoEndsABlockedPipeRead) {
    os::ProcessApi& system = runner::RealProcessApi();
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    ASSERT_TRUE(system.CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    BlockedRead read{&system, readEnd};
    const HANDLE thread = system.CreateThread(&ReadOnce, &read);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(system.WaitForSingleObject(thread, 200), static_cast<DWORD>(WAIT_TIMEOUT));
    DWORD waited = WAIT_TIMEOUT;
    for (int tries = 0; tries < 100 && waited == WAIT_TIMEOUT; ++tries) {
        system.CancelSynchronousIo(thread);
        waited = system.WaitForSingleObject(thread, 50);
    }
    EXPECT_EQ(waited, WAIT_OBJECT_0);
    EXPECT_FALSE(read.result);
    EXPECT_EQ(read.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    if (waited != WAIT_OBJECT_0) system.CloseHandle(writeEnd), writeEnd = nullptr;  // let it go
    system.WaitForSingleObject(thread, INFINITE);
    system.CloseHandle(thread);
    if (writeEnd) system.CloseHandle(writeEnd);
    system.CloseHandle(readEnd);
}

}  // namespace

namespace {

std::string ReadWholeFile(const std::wstring& path) {
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    char buffer[4096];
    DWORD count = 0;
    const BOOL ok = ::ReadFile(file, buffer, sizeof(buffer), &count, nullptr);
    ::CloseHandle(file);
    return ok ? std::string(buffer, count) : std::string();
}

// The job's last handle goes with the process that held it, however it ends.
TEST(RealRunnerHost, KillingTheServerEndsTheTreesItStarted) {
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    const std::wstring pidFile = std::wstring(temp) + L"runner-host-" +
                                 std::to_wstring(::GetCurrentProcessId()) + L".txt";
    ::DeleteFileW(pidFile.c_str());
    // The host's third argument is the whole command line it starts, quoted for its parser.
    std::wstring commandLine = runner::CommandLineFromArguments(
        {FixturePath(L"runner_host"), pidFile, L"2", Probe(kTreeArguments)});
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION host = {};
    ASSERT_TRUE(::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                                 CREATE_NO_WINDOW, nullptr, nullptr, &startup, &host));
    std::string pids;
    for (int tries = 0; tries < 200 && PidsIn(std::wstring(pids.begin(), pids.end())).size() < 2;
         ++tries) {
        ::Sleep(50);
        pids = ReadWholeFile(pidFile);
    }
    ::TerminateProcess(host.hProcess, 9);
    ::WaitForSingleObject(host.hProcess, 5000);
    ::CloseHandle(host.hThread);
    ::CloseHandle(host.hProcess);
    ::DeleteFileW(pidFile.c_str());
    const std::vector<DWORD> tree = PidsIn(std::wstring(pids.begin(), pids.end()));
    ASSERT_EQ(tree.size(), 2u) << pids;
    for (DWORD pid : tree) EXPECT_TRUE(ProcessEnds(pid)) << pid;
}

}  // namespace
