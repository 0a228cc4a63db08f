#pragma once
// Starting the program: hidden, its output on a pipe, its input the NUL device, inheriting
// nothing else of the server, suspended inside a job of its own.

#include "os/ProcessHandle.h"
#include "runner/Runner.h"

namespace runner {

// The exit code of a program the runner ends (Terminate, the timeout, a tree that must go).
constexpr UINT kEndedExitCode = 1;

struct Launched {
    explicit Launched(os::ProcessApi& system)
        : process(system), thread(system), job(system), readEnd(system) {}
    os::ProcessHandle process;
    os::ProcessHandle thread;   // still suspended
    os::ProcessHandle job;      // held only when the program is in it
    os::ProcessHandle readEnd;  // the server's end of the output pipe
    DWORD processId = 0;
    DWORD jobRefusal = ERROR_SUCCESS;  // why the program runs outside a job, when it does
};

// Throws RunFailure (HRESULT_FROM_WIN32 of the system's error) with nothing left running.
void LaunchSuspended(os::ProcessApi& system, const StartOptions& options, Launched& launched);

}  // namespace runner
