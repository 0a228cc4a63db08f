#pragma once
// Starting the program: hidden, its output on a pipe (its errors on the same one or on their
// own), its input the NUL device or a pipe, its environment the server's or one made for it,
// inheriting nothing else of the server, suspended inside a job of its own.

#include "os/ProcessHandle.h"
#include "runner/Runner.h"

namespace runner {

// The exit code of a program the runner ends (Terminate, the timeout, a tree that must go).
constexpr UINT kEndedExitCode = 1;

struct Launched {
    explicit Launched(os::ProcessApi& system) : process(system), thread(system), job(system) {}
    os::ProcessHandle process;
    os::ProcessHandle thread;   // still suspended
    os::ProcessHandle job;      // held only when the program is in it
    DWORD processId = 0;
    DWORD jobRefusal = ERROR_SUCCESS;  // why the program runs outside a job, when it does
};

// Where the launch puts the server's ends of the program's pipes; none of them is inheritable.
struct ServerEnds {
    os::ProcessHandle& output;  // the read end of standard output's pipe
    os::ProcessHandle* errors;  // standard error's own, or null: it shares the output's pipe
    os::ProcessHandle* input;   // the write end of standard input's, or null: the NUL device
};

// Throws RunFailure (HRESULT_FROM_WIN32 of the system's error) with nothing left running.
void LaunchSuspended(os::ProcessApi& system, const StartOptions& options, const ServerEnds& ends,
                     Launched& launched);

}  // namespace runner
