// Bad input from a C++ client (VBScript can send neither null strings nor zero characters, and
// Wine's lacks ChrW): show-window values at and past the 16-bit limits, null and empty strings,
// embedded zero characters, an over-long command line, text outside the ANSI code page (refused).
#include "tests/e2e/reliability_scenarios.h"
#include "tests/e2e/reliability_support.h"

namespace reliability {

namespace {

constexpr HRESULT kOverflow = static_cast<HRESULT>(0x800A0006L);
const std::wstring kFailed = L"failed to execute command";

std::string Position(const char* method, int position, DWORD code) {
    return std::string("[") + method + "] Pos=" + std::to_string(position) +
           ", ErrorCode=" + std::to_string(static_cast<long>(code));
}

void ShowWindowLimits(_morvaneCom& server) {
    const std::wstring marker = ScratchDir() + L"reliability-overflow-started.txt";
    RemoveFile(marker);
    for (long show : {32767L, -32768L}) {
        const std::string value = std::to_string(show);
        const std::wstring command = ProbeGui(L"out show" + Widen(value));
        uint64_t mark = LogSize();
        const BoolResult started = RunCmd(server, command, show, true);
        Check(started.hr == S_OK && started.value == VARIANT_TRUE,
              "RunCmd accepts wShowWindow " + value);
        CheckMessagesSince(mark, {"[RunCmd] strCmd = " + Ansi(command)},
                           "  and logs its command line");
        mark = LogSize();
        const TextResult captured = RunCmd2(server, command, show);
        Check(captured.hr == S_OK && captured.text.view() == L"show" + Widen(value),
              "RunCmd2 accepts wShowWindow " + value);
        CheckMessagesSince(
            mark, {"[RunCmd2] strCmd = " + Ansi(command), "[RunCmd2] strReturn=show" + value},
            "  and logs its command line and output");
    }
    const std::wstring command = ProbeGui(L"touch \"" + marker + L"\"");
    for (long show : {32768L, -32769L}) {
        const std::string value = std::to_string(show);
        uint64_t mark = LogSize();
        const BoolResult started = RunCmd(server, command, show, true);
        Check(started.hr == kOverflow && started.value == VARIANT_FALSE,
              "RunCmd with wShowWindow " + value + " fails with 0x800A0006 and False");
        CheckMessagesSince(mark, {}, "  and logs nothing");
        mark = LogSize();
        const TextResult captured = RunCmd2(server, command, show);
        Check(captured.hr == kOverflow && captured.isNull(),
              "RunCmd2 with wShowWindow " + value + " fails with 0x800A0006 and a null string");
        CheckMessagesSince(mark, {"[RunCmd2] strCmd = " + Ansi(command)},
                           "  and logs its command line only");
        for (const wchar_t* member : {L"RunCmd", L"RunCmd2"}) {
            const os::Bstr text(command);
            std::vector<VARIANT> arguments = {BstrArgument(text), LongArgument(show)};
            if (std::wstring(member) == L"RunCmd") arguments.push_back(BoolArgument(true));
            DispatchResult result;
            Invoke(server, member, arguments, result);
            Check(result.hr == DISP_E_EXCEPTION && result.scode == kOverflow &&
                      result.description == L"Overflow",
                  "  through Invoke, " + Utf8(member) + " reports error 6 \"Overflow\"");
        }
    }
    ::Sleep(500);
    Check(!FileExists(marker), "no program was started for an out-of-range value");
}

void NullAndEmptyStrings(_morvaneCom& server) {
    const DWORD emptyCode = SystemCodeForStarting(L"");
    Figure("starting an empty command line: the system's code is " + std::to_string(emptyCode));
    const std::wstring engineLine = L"\"" + EnginePath() + L"\" ";
    for (bool isNull : {true, false}) {
        const std::string kind = isNull ? "a null string" : "an empty string";
        const wchar_t* text = isNull ? nullptr : L"";
        uint64_t mark = LogSize();
        const BoolResult started = RunCmdRaw(server, text, 0, 0, true);
        Check(started.hr == S_OK && started.value == VARIANT_FALSE,
              "RunCmd of " + kind + " returns False");
        CheckMessagesSince(mark, {"[RunCmd] strCmd = ", Position("RunCmd", 10001, emptyCode)},
                           "  and logs position 10001 with the system's code");
        mark = LogSize();
        const TextResult captured = RunCmd2Raw(server, text, 0, 0);
        Check(captured.hr == S_OK && captured.text.view() == kFailed,
              "RunCmd2 of " + kind + " returns \"failed to execute command\"");
        CheckMessagesSince(mark, {"[RunCmd2] strCmd = ", Position("RunCmd2", 20001, emptyCode)},
                           "  and logs position 20001 with the system's code");

        RemoveFile(EnginePath());
        mark = LogSize();
        const TextResult missing = MorvaneRaw(server, text, 0);
        const std::wstring notFound = EnginePath() + L" file is not exist.";
        Check(missing.hr == S_OK && missing.text.view() == notFound,
              "morvane of " + kind + " without an engine returns the not-found message");
        CheckMessagesSince(mark, {"morvane: " + Ansi(notFound)}, "  and logs it");

        ::CopyFileW(FixturePath(L"probe_gui.exe").c_str(), EnginePath().c_str(), FALSE);
        mark = LogSize();
        const TextResult engine = MorvaneRaw(server, text, 0);
        Check(engine.hr == S_OK && engine.text.view().empty(),
              "morvane of " + kind + " starts the engine with no arguments");
        CheckMessagesSince(mark,
                           {"morvane: " + Ansi(engineLine),
                            "[RunCmd2] strCmd = " + Ansi(engineLine), "[RunCmd2] strReturn="},
                           "  whose command line is the quoted path and one space");
        RemoveFile(EnginePath());
    }
}

// The system reads a command line up to its first zero; the log gets it whole.
void EmbeddedZeroCharacters(_morvaneCom& server) {
    const std::wstring visible = ProbeGui(L"out before-zero");
    std::wstring command = visible;
    command.push_back(L'\0');
    command += L" out after-zero";
    const uint64_t mark = LogSize();
    const TextResult captured = RunCmd2(server, command, 0);
    Check(captured.hr == S_OK && captured.text.view() == L"before-zero",
          "RunCmd2 with a zero character: the program gets the command line up to it");
    std::string logged = "[RunCmd2] strCmd = " + Ansi(visible);
    logged.push_back('\0');
    logged += " out after-zero";
    CheckMessagesSince(mark, {logged, "[RunCmd2] strReturn=before-zero"},
                       "  the log holds the whole command line, zero included");

    std::string loggedStart = "[RunCmd] strCmd = " + Ansi(visible);
    loggedStart.push_back('\0');
    loggedStart += " out after-zero";
    const uint64_t startMark = LogSize();
    const BoolResult started = RunCmd(server, command, 0, true);
    Check(started.hr == S_OK && started.value == VARIANT_TRUE,
          "RunCmd with a zero character starts the command line before it");
    CheckMessagesSince(startMark, {loggedStart}, "  and logs the whole command line");
}

void OverlongCommandLine(_morvaneCom& server) {
    const std::wstring command = ProbeGui(L"out " + std::wstring(40000, L'a'));
    const DWORD code = SystemCodeForStarting(command);
    Figure("starting a " + std::to_string(command.size()) +
           "-character command line: the system's code is " + std::to_string(code));
    Check(code != 0, "the system refuses a command line of 40000 characters");
    uint64_t mark = LogSize();
    const BoolResult started = RunCmd(server, command, 0, true);
    Check(started.hr == S_OK && started.value == VARIANT_FALSE, "RunCmd of it returns False");
    CheckMessagesSince(mark,
                       {"[RunCmd] strCmd = " + Ansi(command), Position("RunCmd", 10001, code)},
                       "  and logs it whole and position 10001 with the system's code");
    mark = LogSize();
    const TextResult captured = RunCmd2(server, command, 0);
    Check(captured.hr == S_OK && captured.text.view() == kFailed,
          "RunCmd2 of it returns \"failed to execute command\"");
    CheckMessagesSince(mark,
                       {"[RunCmd2] strCmd = " + Ansi(command), Position("RunCmd2", 20001, code)},
                       "  and logs it whole and position 20001 with the system's code");
    const TextResult next = RunCmd2(server, ProbeGui(L"out next"), 0);
    Check(next.text.view() == L"next", "the server goes on serving");
}

// Text that the ANSI code page (1252 here) lacks would reach the program as '?': another command
// line, and a wildcard. Such a command line starts nothing in any member; the log keeps the
// substitutes and the refusal's code, ERROR_NO_UNICODE_TRANSLATION.
void TextOutsideTheCodePage(_morvaneCom& server) {
    Figure("ANSI code page " + std::to_string(::GetACP()));
    Check(::GetACP() == 1252, "the client and server run in code page 1252");
    if (::GetACP() != 1252) return;
    const std::wstring word = L"\u0416\u0430\u043d\u0440";  // four Cyrillic letters
    const std::wstring marker = ScratchDir() + L"reliability-refused-started.txt";
    RemoveFile(marker);
    const std::wstring verbs = L"touch \"" + marker + L"\" out " + word;
    const std::string ansiVerbs = Ansi(L"touch \"" + marker + L"\" out ") + "????";
    const std::wstring command = ProbeGui(verbs);
    const std::string ansiCommand = Ansi(ProbeGui(L"")) + ansiVerbs;

    uint64_t mark = LogSize();
    const BoolResult started = RunCmd(server, command, 0, true);
    Check(started.hr == S_OK && started.value == VARIANT_FALSE, "RunCmd returns False");
    CheckMessagesSince(mark, {"[RunCmd] strCmd = " + ansiCommand, Position("RunCmd", 10001, 1113)},
                       "  and logs the command line and position 10001 with code 1113");
    mark = LogSize();
    const TextResult captured = RunCmd2(server, command, 0);
    Check(captured.hr == S_OK && captured.text.view() == kFailed,
          "RunCmd2 returns \"failed to execute command\"");
    CheckMessagesSince(mark,
                       {"[RunCmd2] strCmd = " + ansiCommand, Position("RunCmd2", 20001, 1113)},
                       "  and logs the command line and position 20001 with code 1113");
    ::CopyFileW(FixturePath(L"probe_gui.exe").c_str(), EnginePath().c_str(), FALSE);
    mark = LogSize();
    const TextResult engine = Morvane(server, verbs);
    const std::string engineLine = Ansi(L"\"" + EnginePath() + L"\" ") + ansiVerbs;
    Check(engine.hr == S_OK && engine.text.view() == kFailed,
          "morvane returns \"failed to execute command\"");
    CheckMessagesSince(mark,
                       {"morvane: " + engineLine, "[RunCmd2] strCmd = " + engineLine,
                        Position("RunCmd2", 20001, 1113)},
                       "  and logs the engine command line and RunCmd2's refusal");
    RemoveFile(EnginePath());
    ::Sleep(500);
    Check(!FileExists(marker), "none of them started a program");

    // What the substitutes would have done: "????.txt" matches every four-letter name.
    const std::wstring folder = ScratchDir() + L"reliability-refused\\";
    ::CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring bystander = folder + L"abcd.txt";
    WriteWholeFile(bystander, "keep me");
    const BoolResult deleted =
        RunCmd(server, L"cmd /c del \"" + folder + word + L".txt\"", 0, true);
    Check(deleted.hr == S_OK && deleted.value == VARIANT_FALSE && FileExists(bystander),
          "cmd /c del of a Cyrillic name is refused and deletes no other file");
    RemoveFile(bystander);
    ::RemoveDirectoryW(folder.c_str());
}

}  // namespace

int BadInputTest(const Arguments&) {
    Apartment apartment;
    Check(WaitForNoServer(15000), "no server process runs before the test");
    ComPtr<_morvaneCom> server = CreateServer();
    if (!server) return Finish();
    const DWORD pid = WaitForOneServer(5000);

    ShowWindowLimits(*server.get());
    NullAndEmptyStrings(*server.get());
    EmbeddedZeroCharacters(*server.get());
    OverlongCommandLine(*server.get());
    TextOutsideTheCodePage(*server.get());

    Check(WaitForOneServer(1000) == pid && pid != 0, "one server process served all of it");
    return Finish();
}

}  // namespace reliability
