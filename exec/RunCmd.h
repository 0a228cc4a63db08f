#pragma once

#include "log/LogSink.h"
#include "os/Bstr.h"
#include "os/System.h"

#include <string_view>

namespace exec {

// Starts the command line and, when asked, waits for it to end. True when every step worked;
// the child's exit code does not count. Throws CallFailure for a show-window value that does
// not fit in 16 bits, before anything is logged or started.
bool RunCmd(os::System& system, logging::LogSink& log, std::wstring_view commandLine,
            long showWindow, bool wait);

// Starts the command line with standard output and standard error on a pipe and returns all
// that was read from it, or "failed to execute command" when the pipe or the process cannot be
// created. Lets the thread serve pending messages after every read.
os::Bstr RunCmd2(os::System& system, logging::LogSink& log, std::wstring_view commandLine,
                 long showWindow);

}  // namespace exec
