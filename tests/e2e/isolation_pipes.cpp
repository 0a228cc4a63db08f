// Which pipe handles the programs that the server starts hold: only their own capture's write end,
// also when they are started inside another client's running capture; and a capture's child can
// end once the server is gone.
#include "tests/e2e/reliability_scenarios.h"
#include "tests/e2e/reliability_support.h"

#include <algorithm>

namespace reliability {

namespace {

// The fixture's "pipes" line for a process whose only pipe handle is its standard output.
bool OnlyItsOwnOutput(std::string_view report) {
    return report.size() > 15 && report.substr(0, 6) == "pipes " &&
           report.substr(report.size() - 8) == "=stdout\n" &&
           std::count(report.begin(), report.end(), ' ') == 1;
}

std::string Shown(std::string_view report) {
    std::string shown(report);
    if (!shown.empty() && shown.back() == '\n') shown.pop_back();
    return "\"" + shown + "\"";
}

// Each member's child reports its pipe handles.
void CheckEachMember(_morvaneCom& server, const std::string& where) {
    const TextResult captured = RunCmd2(server, ProbeGui(L"pipes"), 0);
    const std::string capturedReport = Utf8(captured.text.view());
    Check(captured.hr == S_OK && OnlyItsOwnOutput(capturedReport),
          "RunCmd2's child holds its own write end and no other pipe handle, " + where + " (" +
              Shown(capturedReport) + ")");

    const TextResult engine = Morvane(server, L"pipes");
    const std::string engineReport = Utf8(engine.text.view());
    Check(engine.hr == S_OK && OnlyItsOwnOutput(engineReport),
          "morvane's engine holds its own write end and no other pipe handle, " + where + " (" +
              Shown(engineReport) + ")");

    const std::wstring reportPath = ScratchDir() + L"isolation-runcmd-pipes.txt";
    RemoveFile(reportPath);
    const BoolResult started =
        RunCmd(server, ProbeGui(L"pipesto \"" + reportPath + L"\""), 0, /*wait=*/true);
    const std::string runReport = ReadWholeFile(reportPath);
    Check(started.hr == S_OK && started.value == VARIANT_TRUE && runReport == "pipes\n",
          "RunCmd's child holds no pipe handle, " + where + " (" + Shown(runReport) + ")");
    RemoveFile(reportPath);
}

std::wstring OuterCommand(const std::wstring& startedMarker) {
    // About 4 s of output, then the outer child's own report.
    return ProbeGui(L"touch \"" + startedMarker + L"\" lines 40 100 pipes");
}

// A writer without end that stops at its first failed write.
std::wstring EndlessWriter(const std::wstring& program) {
    return L"\"" + program + L"\" flood 1000000";
}

size_t IndexOf(const std::vector<std::string>& messages, const std::string& message) {
    return static_cast<size_t>(std::find(messages.begin(), messages.end(), message) -
                               messages.begin());
}

}  // namespace

// pipes-outer MARKER: the other client, whose capture runs while the test's calls are served.
int PipesOuterClient(const Arguments& arguments) {
    if (arguments.empty()) return 2;
    Apartment apartment;
    ComPtr<_morvaneCom> server = CreateServer();
    if (!server) return Finish();
    const TextResult result = RunCmd2(*server.get(), OuterCommand(arguments[0]), 0);
    const std::string output = Utf8(result.text.view());
    const size_t report = output.rfind("pipes");
    Check(result.hr == S_OK && output.rfind("line 39\n", report) != std::string::npos &&
              report != std::string::npos && OnlyItsOwnOutput(output.substr(report)),
          "the outer capture gets all its output, and its child holds only its own write end (" +
              Shown(report == std::string::npos ? output : output.substr(report)) + ")");
    return Finish();
}

int PipesTest(const Arguments&) {
    Apartment apartment;
    Check(WaitForNoServer(15000), "no server process runs before the test");
    ComPtr<_morvaneCom> server = CreateServer();
    if (!server) return Finish();
    const DWORD pid = WaitForOneServer(5000);
    ::CopyFileW(FixturePath(L"probe_gui.exe").c_str(), EnginePath().c_str(), FALSE);

    CheckEachMember(*server.get(), "on its own");

    const std::wstring marker = ScratchDir() + L"isolation-outer-started.txt";
    RemoveFile(marker);
    const uint64_t mark = LogSize();
    os::Handle outer = StartProcess(L"\"" + OwnPath() + L"\" pipes-outer \"" + marker + L"\"");
    Check(WaitForFile(marker, 20000), "another client's RunCmd2 is running");
    CheckEachMember(*server.get(), "inside another client's running RunCmd2");
    DWORD outerCode = 1;
    Check(::WaitForSingleObject(outer.get(), 30000) == WAIT_OBJECT_0 &&
              ::GetExitCodeProcess(outer.get(), &outerCode) && outerCode == 0,
          "the other client's checks passed");
    const std::vector<std::string> messages = MessagesSince(mark);
    const std::string outerEntry = "[RunCmd2] strCmd = " + Ansi(OuterCommand(marker));
    const std::string innerEntry = "[RunCmd2] strCmd = " + Ansi(ProbeGui(L"pipes"));
    const auto outerReturn =
        std::find_if(messages.begin(), messages.end(), [](const std::string& message) {
            return message.rfind("[RunCmd2] strReturn=line 0\n", 0) == 0;
        });
    Check(IndexOf(messages, outerEntry) < IndexOf(messages, innerEntry) &&
              IndexOf(messages, innerEntry) < static_cast<size_t>(outerReturn - messages.begin()) &&
              outerReturn != messages.end(),
          "the calls were served inside the other client's capture (log order)");

    RemoveFile(EnginePath());
    Check(WaitForOneServer(1000) == pid && pid != 0, "one server process served all of it");
    return Finish();
}

// killed-server-victim PROGRAM: a client whose capture is running when the server is killed.
int KilledServerVictim(const Arguments& arguments) {
    if (arguments.empty()) return 2;
    Apartment apartment;
    ComPtr<_morvaneCom> server = CreateServer();
    if (!server) return 1;
    RunCmd2(*server.get(), EndlessWriter(arguments[0]), 0);
    return 0;
}

int KilledServerTest(const Arguments&) {
    Check(WaitForNoServer(15000), "no server process runs before the test");
    // A copy under a name of its own, so that the test watches only the writer it started.
    constexpr wchar_t kWriterName[] = L"isolation_writer.exe";
    const std::wstring writer = ScratchDir() + kWriterName;
    ::CopyFileW(FixturePath(L"probe_gui.exe").c_str(), writer.c_str(), FALSE);
    const std::wstring command = EndlessWriter(writer);

    const uint64_t mark = LogSize();
    os::Handle victim =
        StartProcess(L"\"" + OwnPath() + L"\" killed-server-victim \"" + writer + L"\"");
    const DWORD pid = WaitForOneServer(15000);
    bool begun = false;
    for (uint64_t start = NowMs(); !begun && NowMs() - start < 15000; ::Sleep(50)) {
        const std::vector<std::string> messages = MessagesSince(mark);
        begun = !ProcessesNamed(kWriterName).empty() &&
                std::find(messages.begin(), messages.end(),
                          "[RunCmd2] strCmd = " + Ansi(command)) != messages.end();
    }
    Check(pid != 0 && begun, "a client's capture of an endless writer has begun");
    ::Sleep(1000);  // the writer fills the pipe and the server keeps reading

    const os::Handle serverProcess =
        OwnHandle(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
    Check(serverProcess && ::TerminateProcess(serverProcess.get(), 9) &&
              ::WaitForSingleObject(serverProcess.get(), 5000) == WAIT_OBJECT_0,
          "the server is killed during the capture");
    uint64_t waited = 0;
    const bool ended = WaitForNoProcessNamed(kWriterName, 5000, &waited);
    Check(ended, "the capture's child ended by itself once the server was gone (" +
                     std::to_string(waited) + " ms)");
    if (!ended) EndProcessesNamed(kWriterName);

    if (::WaitForSingleObject(victim.get(), 10000) != WAIT_OBJECT_0) {
        Figure("the victim client was still waiting for its call 10 s after the server's end");
        ::TerminateProcess(victim.get(), 1);
    }
    RemoveFile(writer);
    return Finish();
}

}  // namespace reliability
