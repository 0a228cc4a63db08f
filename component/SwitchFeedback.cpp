#include "component/SwitchFeedback.h"

#include "os/Handle.h"
#include "os/System.h"
#include "os/Text.h"

#include <winerror.h>

#include <cstdio>

namespace component {

namespace {

const wchar_t* SwitchName(bool registering, RegistrationScope scope) {
    if (scope == RegistrationScope::Machine) return registering ? L"/RegServer" : L"/UnRegServer";
    return registering ? L"/RegServerPerUser" : L"/UnRegServerPerUser";
}

bool IsAccessDenied(HRESULT status) {
    // TYPE_E_REGISTRYACCESS: RegisterTypeLib could not write the machine's classes.
    return status == E_ACCESSDENIED || status == TYPE_E_REGISTRYACCESS;
}

// Without its closing full stop: the status follows on the same line.
std::wstring SystemText(HRESULT status) {
    std::wstring message = os::SystemMessageText(static_cast<DWORD>(status));
    while (!message.empty() && message.back() == L'.') message.pop_back();
    return message.empty() ? L"unknown error" : message;
}

std::wstring HexStatus(HRESULT status) {
    wchar_t text[16] = {};
    std::swprintf(text, std::size(text), L"0x%08lX", static_cast<unsigned long>(status));
    return text;
}

// A console handle takes UTF-16 as it is; a file or pipe gets the ANSI code page, as the
// program's other text does.
bool WriteTo(HANDLE output, std::wstring_view text) {
    DWORD mode = 0;
    DWORD written = 0;
    if (::GetConsoleMode(output, &mode)) {
        return ::WriteConsoleW(output, text.data(), static_cast<DWORD>(text.size()), &written,
                               /*lpReserved=*/nullptr) != FALSE;
    }
    const std::string ansi = os::ToAnsi(CP_ACP, text);
    return ::WriteFile(output, ansi.data(), static_cast<DWORD>(ansi.size()), &written,
                       /*lpOverlapped=*/nullptr) != FALSE;
}

bool Usable(HANDLE handle) {
    return handle && handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

}  // namespace

std::wstring RegistrationFailureText(bool registering, RegistrationScope scope, HRESULT status) {
    std::wstring text = std::wstring(L"morvaneCom.exe ") + SwitchName(registering, scope) + L": ";
    if (IsAccessDenied(status)) {
        text += scope == RegistrationScope::Machine
                    ? std::wstring(L"access denied: run it elevated, or use ") +
                          SwitchName(registering, RegistrationScope::User)
                    : std::wstring(L"access denied");
    } else {
        text += SystemText(status);
    }
    return text + L" (" + HexStatus(status) + L")\r\n";
}

void WriteToStandardError(std::wstring_view text) {
    const HANDLE given = ::GetStdHandle(STD_ERROR_HANDLE);
    if (Usable(given) && WriteTo(given, text)) return;
    // Started from a console without redirection: the parent's console, if it has one. A
    // process that has a console already gets ERROR_ACCESS_DENIED (Wine gives a graphical
    // child its parent's console); it writes to that one.
    const bool attached = ::AttachConsole(ATTACH_PARENT_PROCESS) != FALSE;
    if (!attached && ::GetLastError() != ERROR_ACCESS_DENIED) return;
    const HANDLE opened = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE,
                                        /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING,
                                        /*dwFlagsAndAttributes=*/0, /*hTemplateFile=*/nullptr);
    if (opened != INVALID_HANDLE_VALUE) {
        const os::Handle console(os::RealSystem(), opened);
        // The parent's prompt is already there: start on a line of our own.
        WriteTo(console.get(), L"\r\n" + std::wstring(text));
    }
    if (attached) ::FreeConsole();
}

}  // namespace component
