#pragma once
// The process's event thread: with places of its own in the output streams, it tells a listener
// each whole line as it arrives and, after the last one, the exit. The readers only append to
// their buffers; this thread decodes and splits, so a slow listener never slows the reading.

#include "os/ProcessHandle.h"
#include "runner/Runner.h"
#include "runner/Stream.h"

#include <memory>
#include <mutex>

namespace runner {

class EventThread {
public:
    // `errors` is null when standard error is merged into the output; `process` is the
    // program's handle, which the launch fills in.
    EventThread(os::ProcessApi& system, News& news, OutputStream& output, OutputStream* errors,
                const os::ProcessHandle& process);
    ~EventThread();  // after Stop
    EventThread(const EventThread&) = delete;
    EventThread& operator=(const EventThread&) = delete;

    // Events from now on go to `listener` (null: none). The first one starts the thread, from
    // the line in progress on. Throws RunFailure when the thread cannot start.
    void Listen(std::shared_ptr<ProcessListener> listener);
    // No event is told after the one in progress (no Exited either).
    void RequestStop();
    // Returns once the thread has ended; after RequestStop and once the tree has ended.
    void Join();

private:
    static DWORD WINAPI Main(LPVOID parameter);
    void Run();
    // Takes the listener wanted now, telling the one it replaces ThreadEnds and the new one
    // ThreadStarts. False once a stop was asked for.
    bool Follow(std::shared_ptr<ProcessListener>& current);
    bool Deliver(OutputStream& stream, OutputStream::Cursor& cursor, ProcessListener* listener,
                 bool errorLine);
    bool AllDelivered();
    void TellExit(ProcessListener* listener);

    os::ProcessApi& system_;
    News& news_;
    OutputStream& output_;
    OutputStream* const errors_;
    const os::ProcessHandle& process_;
    OutputStream::Cursor outputCursor_;  // the thread's own once it runs
    OutputStream::Cursor errorCursor_;
    std::mutex mutex_;  // guards what follows
    std::shared_ptr<ProcessListener> listener_;
    bool stopping_ = false;
    os::ProcessHandle thread_;
};

}  // namespace runner
