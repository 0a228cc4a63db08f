// Faults the server has to survive with its documented results: a log it cannot write, an engine
// that is not a program, children that close their output early or hand it on, and a client that
// is killed in the middle of a call.
#include "tests/e2e/reliability_scenarios.h"
#include "tests/e2e/reliability_support.h"

namespace reliability {

namespace {

const std::wstring kFailed = L"failed to execute command";

// Every member still returns its normal result. The engine is missing throughout.
void CheckMembersUnaffected(_morvaneCom& server, const std::string& condition) {
    const BoolResult started = RunCmd(server, ProbeGui(L"exit 3"), 0, true);
    Check(started.hr == S_OK && started.value == VARIANT_TRUE, condition + ": RunCmd returns True");
    const BoolResult missing = RunCmd(server, L"no-such-program-here.exe", 0, true);
    Check(missing.hr == S_OK && missing.value == VARIANT_FALSE,
          condition + ": RunCmd of a missing program returns False");
    const TextResult captured = RunCmd2(server, ProbeGui(L"out captured"), 0);
    Check(captured.hr == S_OK && captured.text.view() == L"captured",
          condition + ": RunCmd2 returns the output");
    const TextResult failed = RunCmd2(server, L"no-such-program-here.exe", 0);
    Check(failed.hr == S_OK && failed.text.view() == kFailed,
          condition + ": RunCmd2 of a missing program returns \"failed to execute command\"");
    const TextResult engine = Morvane(server, L"-x");
    Check(engine.hr == S_OK && engine.text.view() == EnginePath() + L" file is not exist.",
          condition + ": morvane returns the not-found message");
}

// The log path is a directory: the log can be neither created nor opened, as in a home directory
// without write access. (Running as root, Wine ignores mode bits; the read-only cases that need
// chattr are in the read-only-log scenario.)
void LogPathIsADirectory(_morvaneCom& server) {
    LogSetAside aside;
    Check(::CreateDirectoryW(LogPath().c_str(), nullptr) != FALSE,
          "the log path is made a directory");
    CheckMembersUnaffected(server, "log path is a directory");
    // Removing fails for a directory that is not empty.
    Check(::RemoveDirectoryW(LogPath().c_str()) != FALSE, "nothing was written into it");
}

// Another process holds the log open without sharing: entries written meanwhile are lost.
void LogHeldOpenWithoutSharing(_morvaneCom& server) {
    RunCmd2(server, ProbeGui(L"out before"), 0);  // the log exists
    const uint64_t mark = LogSize();
    {
        const os::Handle held = OwnHandle(::CreateFileW(LogPath().c_str(), GENERIC_READ,
                                                        /*dwShareMode=*/0, nullptr, OPEN_EXISTING,
                                                        FILE_ATTRIBUTE_NORMAL, nullptr));
        Check(static_cast<bool>(held), "this client holds the log open without sharing");
        CheckMembersUnaffected(server, "log held open");
    }
    Check(LogSize() == mark, "the entries written while the log was held are lost, nothing else");
    const TextResult after = RunCmd2(server, ProbeGui(L"out after"), 0);
    CheckMessagesSince(
        mark, {"[RunCmd2] strCmd = " + Ansi(ProbeGui(L"out after")), "[RunCmd2] strReturn=after"},
        "once it is released, entries are written again");
    Check(after.text.view() == L"after", "and the call's result is normal");
}

void EngineIsNotAProgram(_morvaneCom& server) {
    Check(WriteWholeFile(EnginePath(), "This is a document, not a program.\r\n"),
          "morvane.dll is a text file");
    const std::wstring commandLine = L"\"" + EnginePath() + L"\" -convert x";
    const DWORD systemCode = SystemCodeForStarting(commandLine);
    Figure("starting a text file: the system's code is " + std::to_string(systemCode));
    const uint64_t mark = LogSize();
    const TextResult result = Morvane(server, L"-convert x");
    Check(result.hr == S_OK && result.text.view() == kFailed,
          "morvane with an engine that is not a program returns \"failed to execute command\"");
    CheckMessagesSince(
        mark,
        {"morvane: " + Ansi(commandLine), "[RunCmd2] strCmd = " + Ansi(commandLine),
         "[RunCmd2] Pos=20001, ErrorCode=" + std::to_string(static_cast<long>(systemCode))},
        "it logs the engine command line and position 20001 with the system's code");
    Check(systemCode != 0 && systemCode != ERROR_FILE_NOT_FOUND, "that code is not file-not-found");
    RemoveFile(EnginePath());
}

bool WaitForFile(const std::wstring& path, DWORD limitMs) {
    const uint64_t start = NowMs();
    while (!FileExists(path)) {
        if (NowMs() - start > limitMs) return false;
        ::Sleep(50);
    }
    return true;
}

// A GUI-subsystem child: a console child's console host under Wine keeps a copy of the pipe.
void ChildClosesItsOutputEarly(_morvaneCom& server) {
    const std::wstring marker = ScratchDir() + L"reliability-closed-early.txt";
    RemoveFile(marker);
    const std::wstring command = ProbeGui(L"out early close sleep 2000 touch \"" + marker + L"\"");
    const uint64_t mark = LogSize();
    const TextResult result = RunCmd2(server, command, 0);
    const bool stillRunning = !FileExists(marker);
    Check(result.hr == S_OK && result.text.view() == L"early",
          "a child that closes its output early: RunCmd2 returns what it wrote");
    Check(stillRunning, "and returns while the child still runs");
    CheckMessagesSince(mark, {"[RunCmd2] strCmd = " + Ansi(command), "[RunCmd2] strReturn=early"},
                       "its log entries are the command line and the output");
    Check(WaitForFile(marker, 10000), "the child went on to its end");
    RemoveFile(marker);
}

void GrandchildKeepsThePipeOpen(_morvaneCom& server) {
    const std::wstring marker = ScratchDir() + L"reliability-grandchild.txt";
    RemoveFile(marker);
    const std::wstring grandchild = Probe(L"sleep 1500 out grandchild touch \"" + marker + L"\"");
    std::wstring quoted;
    for (wchar_t c : grandchild) {
        if (c == L'"') quoted += L'\\';
        quoted += c;
    }
    const std::wstring command = Probe(L"out child. spawn \"" + quoted + L"\"");
    const TextResult result = RunCmd2(server, command, 0);
    Check(FileExists(marker),
          "a grandchild that keeps the pipe open: RunCmd2 returns after it ends");
    Check(result.hr == S_OK && result.text.view() == L"child.grandchild",
          "and returns what both wrote (got \"" + Utf8(result.text.view()) + "\")");
    RemoveFile(marker);
}

}  // namespace

int FaultsTest(const Arguments&) {
    Apartment apartment;
    Check(WaitForNoServer(15000), "no server process runs before the test");
    RemoveFile(EnginePath());
    ComPtr<_morvaneCom> server = CreateServer();
    if (!server) return Finish();
    const DWORD pid = WaitForOneServer(5000);

    LogPathIsADirectory(*server.get());
    LogHeldOpenWithoutSharing(*server.get());
    EngineIsNotAProgram(*server.get());
    ChildClosesItsOutputEarly(*server.get());
    GrandchildKeepsThePipeOpen(*server.get());

    const TextResult last = RunCmd2(*server.get(), ProbeGui(L"out still-serving"), 0);
    Check(last.text.view() == L"still-serving" && WaitForOneServer(1000) == pid,
          "the same server process goes on serving");
    return Finish();
}

// read-only-log file|home: the harness has made the log file, or the home directory (with no log
// in it), immutable with chattr, since running as root Wine ignores read-only mode bits.
int ReadOnlyLogTest(const Arguments& arguments) {
    const bool home = !arguments.empty() && arguments[0] == L"home";
    Apartment apartment;
    Check(WaitForNoServer(15000), "no server process runs before the test");
    ComPtr<_morvaneCom> server = CreateServer();
    if (!server) return Finish();
    const uint64_t size = LogSize();
    const bool existed = FileExists(LogPath());
    Check(home ? !existed : existed,
          home ? "there is no log in the home directory" : "the log exists");
    CheckMembersUnaffected(*server.get(), home ? "home directory not writable" : "log read-only");
    Check(LogSize() == size && FileExists(LogPath()) == existed, "the log is unchanged");
    return Finish();
}

}  // namespace reliability
