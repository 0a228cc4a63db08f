#pragma once
// The threads that read every program's output: one I/O completion port, to which each output
// pipe's overlapped server end is tied, served by a few threads that grow with the processors,
// not with the programs. A program that writes nothing costs a pending read and its small
// buffer, never a thread of its own.
//
// The pool of an os layer exists while any stream uses it: the first one makes it, the last one
// to let it go ends its threads, so a server that runs nothing holds none of them.

#include "os/ProcessHandle.h"

#include <memory>
#include <vector>

namespace runner {

// What a completed read is handed to, on one of the pool's threads.
class CompletionTarget {
public:
    // `error`: ERROR_SUCCESS, or why the read failed (ERROR_BROKEN_PIPE at the pipe's end,
    // ERROR_OPERATION_ABORTED when it was cancelled).
    virtual void Completed(DWORD bytes, DWORD error) noexcept = 0;

protected:
    ~CompletionTarget() = default;
};

class CompletionPool {
public:
    // The pool of this layer, made when none runs. Throws RunFailure when it cannot be made.
    static std::shared_ptr<CompletionPool> For(os::ProcessApi& system);
    explicit CompletionPool(os::ProcessApi& system);  // throws RunFailure
    ~CompletionPool();  // ends the threads: no read of any target may be pending any more
    CompletionPool(const CompletionPool&) = delete;
    CompletionPool& operator=(const CompletionPool&) = delete;

    // Every completion of `file`'s overlapped operations goes to `target` from now on.
    // Throws RunFailure.
    void Tie(HANDLE file, CompletionTarget& target);

private:
    static DWORD WINAPI ThreadMain(LPVOID parameter);
    void Serve();
    void End();

    os::ProcessApi& system_;
    os::ProcessHandle port_;
    std::vector<os::ProcessHandle> threads_;
};

}  // namespace runner
