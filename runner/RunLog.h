#pragma once
// The runner's entries in the debug log. The output itself is never logged: it can be large,
// and it stays with the caller.

#include "log/LogSink.h"
#include "runner/Runner.h"

#include <optional>

namespace runner {

// "[Run] strCmd = <command line>", then "[Run] WorkingDirectory = <directory>" when one is given,
// then "[Run] Environment = NAME1, NAME2" when entries are given: their names, never the values.
void LogCommand(logging::LogSink& log, std::wstring_view method, const StartOptions& options);

// "[Run] InputBytes=<n>": how much input the program is given, never the input itself.
void LogInputBytes(logging::LogSink& log, std::wstring_view method, size_t bytes);

// "[Start] Input closed".
void LogInputClosed(logging::LogSink& log, std::wstring_view method);

// "[Start] Interrupted": the program was asked to stop (Ctrl+C or WM_CLOSE).
void LogInterrupted(logging::LogSink& log, std::wstring_view method);

// "[Run] Job refused: Error=0x80070005, Access is denied." The program runs all the same; only
// it, not its children, can then be ended.
void LogJobRefusal(logging::LogSink& log, std::wstring_view method, const RunFailure& why);

struct EndEntry {
    std::wstring_view method;
    DWORD exitCode;
    bool timedOut;
    bool terminated;
    unsigned long long bytes;
    std::optional<RunFailure> failure;  // the output was lost: too large, or a read failed
};
// "[Run] ExitCode=3, TimedOut=False, Terminated=False, Bytes=1234", and when the output was
// lost ", Error=0x800A0007, Out of memory".
void LogEnd(logging::LogSink& log, const EndEntry& entry);

}  // namespace runner
