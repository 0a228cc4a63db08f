#include "exec/Launch.h"

#include "os/Text.h"

namespace exec {

LaunchResult LaunchProcess(os::System& system, std::wstring_view commandLine,
                           STARTUPINFOA& startupInfo, Launched& launched) {
    LaunchResult result;
    // A character that the code page lacks would reach the system as the substitute '?': another
    // command line, and a wildcard at that. Such a command line is not started.
    // CreateProcessA may write into the command line, so it gets a buffer of its own.
    std::optional<std::string> ansiCommandLine =
        os::ToAnsiExactly(system.AnsiCodePage(), commandLine);
    if (!ansiCommandLine) {
        result.lastError = ERROR_NO_UNICODE_TRANSLATION;
        return result;
    }
    PROCESS_INFORMATION info = {};
    result.started =
        system.CreateProcessA(/*lpApplicationName=*/nullptr, ansiCommandLine->data(),
                              /*lpProcessAttributes=*/nullptr, /*lpThreadAttributes=*/nullptr,
                              /*bInheritHandles=*/TRUE, NORMAL_PRIORITY_CLASS,
                              /*lpEnvironment=*/nullptr, /*lpCurrentDirectory=*/nullptr,
                              &startupInfo, &info) != FALSE;
    if (!result.started) {
        result.lastError = system.GetLastError();
        return result;
    }
    launched.process.Reset(info.hProcess);
    launched.thread.Reset(info.hThread);
    return result;
}

void LogPosition(logging::LogSink& log, std::wstring_view method, int position, DWORD lastError) {
    std::wstring message;
    message.append(L"[").append(method).append(L"] Pos=").append(std::to_wstring(position));
    message.append(L", ErrorCode=").append(std::to_wstring(static_cast<long>(lastError)));
    log.Write(message);
}

}  // namespace exec
