// A client killed in the middle of a call: the server finishes that call and goes on serving the
// others.
#include "tests/e2e/reliability_scenarios.h"
#include "tests/e2e/reliability_support.h"

#include <algorithm>

namespace reliability {

namespace {

constexpr DWORD kLogLimitMs = 20000;

std::wstring CaptureCommand(const std::wstring& token) {
    return ProbeGui(L"out " + token + L". lines 30 100");  // about 3 s of output
}

std::wstring WaitCommand(const std::wstring& token) { return ProbeGui(L"sleep 2500 out " + token); }

std::string CaptureOutput(const std::wstring& token) {
    std::string text = Utf8(token) + ".";
    for (int line = 0; line < 30; ++line) text += "line " + std::to_string(line) + "\n";
    return text;
}

bool WaitForMessage(uint64_t mark, const std::string& message) {
    const uint64_t start = NowMs();
    while (NowMs() - start < kLogLimitMs) {
        for (const std::string& seen : MessagesSince(mark)) {
            if (seen == message) return true;
        }
        ::Sleep(50);
    }
    return false;
}

bool Serves(_morvaneCom& server, const std::wstring& text) {
    const TextResult result = RunCmd2(server, ProbeGui(L"out " + text), 0);
    return result.hr == S_OK && result.text.view() == text;
}

// Starts a client that makes one call of the given kind and kills it once the server has begun.
void KillInTheMiddle(_morvaneCom& server, const std::wstring& kind) {
    const std::wstring token = L"victim-" + kind + L"-" + std::to_wstring(::GetCurrentProcessId());
    const bool capture = kind == L"capture";
    const std::wstring command = capture ? CaptureCommand(token) : WaitCommand(token);
    const std::string name = capture ? "RunCmd2" : "RunCmd with waiting";
    const uint64_t mark = LogSize();
    os::Handle victim =
        StartProcess(L"\"" + OwnPath() + L"\" killed-client-victim " + kind + L" " + token);
    const std::string commandEntry =
        (capture ? "[RunCmd2] strCmd = " : "[RunCmd] strCmd = ") + Ansi(command);
    Check(WaitForMessage(mark, commandEntry), "the other client's " + name + " call has begun");
    ::Sleep(300);
    if (capture) {
        // Served between two reads of the victim's capture.
        Check(Serves(server, L"served-during"), "a call of this client is served during it");
    }
    Check(::TerminateProcess(victim.get(), 9) != FALSE,
          "that client is killed in the middle of its call");
    ::WaitForSingleObject(victim.get(), 5000);
    Check(Serves(server, L"served-after-kill-" + kind), "this client's next call is served");
    if (capture) {
        const std::string victimReturn = "[RunCmd2] strReturn=" + CaptureOutput(token);
        Check(WaitForMessage(mark, victimReturn),
              "the server finished the killed client's capture and logged its whole output");
        const std::vector<std::string> messages = MessagesSince(mark);
        const auto position = [&messages](const std::string& message) {
            return std::find(messages.begin(), messages.end(), message) - messages.begin();
        };
        Check(position("[RunCmd2] strReturn=served-during") < position(victimReturn),
              "this client's call ran inside the other one's capture");
    }
}

}  // namespace

// killed-client-victim capture|wait TOKEN: one long call, during which the test kills us.
int KilledClientVictim(const Arguments& arguments) {
    if (arguments.size() < 2) return 2;
    Apartment apartment;
    ComPtr<_morvaneCom> server = CreateServer();
    if (!server) return 1;
    if (arguments[0] == L"capture") {
        RunCmd2(*server.get(), CaptureCommand(arguments[1]), 0);
    } else {
        RunCmd(*server.get(), WaitCommand(arguments[1]), 0, true);
    }
    return 0;
}

int KilledClientTest(const Arguments&) {
    Apartment apartment;
    Check(WaitForNoServer(15000), "no server process runs before the test");
    ComPtr<_morvaneCom> server = CreateServer();
    if (!server) return Finish();
    const DWORD pid = WaitForOneServer(5000);

    KillInTheMiddle(*server.get(), L"capture");
    KillInTheMiddle(*server.get(), L"wait");

    Check(Serves(*server.get(), L"still-serving"), "the server goes on serving");
    Check(WaitForOneServer(1000) == pid && pid != 0, "it is the same server process");
    server = ComPtr<_morvaneCom>();
    uint64_t waited = 0;
    if (WaitForNoServer(4000, &waited)) {
        Figure("the server ended " + std::to_string(waited) + " ms after this client released it");
    } else if (OnWine()) {
        // Windows releases a dead client's references after its pings stop (some minutes).
        Figure(
            "Wine never releases the killed clients' references: the server still runs 4 s "
            "after the last live client; the harness restarts the prefix's wineserver");
    }
    return Finish();
}

}  // namespace reliability
