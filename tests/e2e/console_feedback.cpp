// console_feedback.exe OUTPUT_FILE PROGRAM [ARGS...]
// Runs the program as from a command prompt without redirection: in a console of this process's
// own, with no standard handles to pass on, so a program of the graphical subsystem has no
// standard error and must find the console itself. Then writes "exit N" and the text the console
// shows, one line per row with trailing blanks cut, to OUTPUT_FILE. Exits with 0 when that worked,
// 1 when the program could not be run, 2 for a wrong command line.

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::wstring Quoted(const wchar_t* argument) { return std::wstring(L"\"") + argument + L"\""; }

std::string ScreenText(HANDLE console) {
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    if (!::GetConsoleScreenBufferInfo(console, &info)) return {};
    std::string text;
    for (SHORT row = 0; row <= info.dwCursorPosition.Y; ++row) {
        std::wstring line(static_cast<size_t>(info.dwSize.X), L' ');
        DWORD read = 0;
        ::ReadConsoleOutputCharacterW(console, line.data(), static_cast<DWORD>(line.size()),
                                      COORD{0, row}, &read);
        line.resize(read);
        line.erase(line.find_last_not_of(L' ') + 1);
        for (const wchar_t c : line) text += c < 0x80 ? static_cast<char>(c) : '?';
        text += '\n';
    }
    return text;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: console_feedback.exe OUTPUT_FILE PROGRAM [ARGS...]\n");
        return 2;
    }
    std::wstring commandLine = Quoted(argv[2]);
    for (int i = 3; i < argc; ++i) commandLine += L" " + std::wstring(argv[i]);

    ::FreeConsole();
    if (!::AllocConsole()) return 1;
    const HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                         OPEN_EXISTING, 0, nullptr);
    for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        ::SetStdHandle(which, nullptr);
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, /*bInheritHandles=*/FALSE,
                          /*dwCreationFlags=*/0, nullptr, nullptr, &startup, &process)) {
        return 1;
    }
    ::WaitForSingleObject(process.hProcess, 60000);
    DWORD exitCode = 0;
    ::GetExitCodeProcess(process.hProcess, &exitCode);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);

    FILE* output = _wfopen(argv[1], L"w");
    if (!output) return 1;
    std::fprintf(output, "exit %lu\n%s", exitCode, ScreenText(console).c_str());
    std::fclose(output);
    ::CloseHandle(console);
    return 0;
}
