#pragma once
// Starting a child process: the one launch step shared by RunCmd and RunCmd2.

#include "log/LogSink.h"
#include "os/Handle.h"

#include <string>
#include <string_view>

namespace exec {

struct Launched {
    os::Handle process;
    os::Handle thread;
};

struct LaunchResult {
    bool started = false;
    DWORD lastError = 0;  // read right after a failed start, or the refusal's code
};

// Starts the whole command line (the system takes its first token as the program), at normal
// priority, with every inheritable handle, the server's environment, directory and desktop.
// A command line that the ANSI code page cannot carry exactly is refused before anything starts,
// with ERROR_NO_UNICODE_TRANSLATION as its last error.
LaunchResult LaunchProcess(os::System& system, std::wstring_view commandLine,
                           STARTUPINFOA& startupInfo, Launched& launched);

// "[<method>] Pos=<position>, ErrorCode=<last error>".
void LogPosition(logging::LogSink& log, std::wstring_view method, int position, DWORD lastError);

}  // namespace exec
