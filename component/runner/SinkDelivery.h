#pragma once
// One advised sink of the process object's events: its own ordered queue and its own thread,
// which calls the sink one event at a time, so that a sink whose client is busy or stopped
// delays only itself.
//
// The thread joins the multithreaded apartment, where the sink's proxy was received ("Processes,
// Threads, and Apartments"), and keeps the delivery alive while it runs: nobody ever waits for
// it. Stop ends it after the call in progress; once it runs, the sink's reference is let go on
// that thread too, never on the thread of an Unadvise or of a release, which may be the sink's
// own client calling.
//
// What a sink's answer means ("IDispatch::Invoke", "IMessageFilter::HandleInComingCall"):
//   - a busy client (RPC_E_CALL_REJECTED, RPC_E_SERVERCALL_RETRYLATER, as a single-threaded host
//     in a modal state refuses calls): the same event again, after 50 ms, doubling to 1 s, for
//     as long as the client answers so; nothing later overtakes it;
//   - a handler that is not written (DISP_E_MEMBERNOTFOUND, DISP_E_UNKNOWNNAME): the event is
//     done, the sink stays;
//   - a handler with another signature (DISP_E_BADPARAMCOUNT, DISP_E_TYPEMISMATCH): that event
//     is skipped for this sink, the sink stays;
//   - any other failure (the client has gone, E_ACCESSDENIED, an error raised in the handler):
//     the sink is dropped.

#include "component/ComPtr.h"
#include "os/ProcessApi.h"

#include <oaidl.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace component {

// The events' dispatch ids in _RunnerProcessEvents.
constexpr DISPID kOutputLineEvent = 1;
constexpr DISPID kErrorLineEvent = 2;
constexpr DISPID kExitedEvent = 3;

// One event as every sink gets it: a line's text (shared by all the sinks' queues) or the exit.
struct SinkEvent {
    DISPID id = DISPID_UNKNOWN;
    std::shared_ptr<const std::wstring> text;  // the line events'
    LONG exitCode = 0;                         // Exited's
};

enum class SinkAnswer { Done, Retry, Drop };
SinkAnswer MeaningOf(HRESULT answer);

class SinkDelivery : public std::enable_shared_from_this<SinkDelivery> {
public:
    // `dropped` runs on the delivery's thread when the sink is dropped (not when it is stopped).
    SinkDelivery(os::ProcessApi& system, ComPtr<IDispatch> sink, std::function<void()> dropped);
    ~SinkDelivery();
    SinkDelivery(const SinkDelivery&) = delete;
    SinkDelivery& operator=(const SinkDelivery&) = delete;

    // Starts the thread: S_OK, or the system's code (E_OUTOFMEMORY) with no thread.
    HRESULT Start() noexcept;
    // After the events queued so far. Throws std::bad_alloc.
    void Queue(SinkEvent event);
    // No further event starts; the call in progress returns on its own. Returns at once.
    void Stop() noexcept;

private:
    static DWORD WINAPI Main(LPVOID parameter);
    void Run();
    bool Next(SinkEvent& event);  // waits; false once stopped
    SinkAnswer Deliver(const SinkEvent& event);
    HRESULT Call(const SinkEvent& event);
    bool PauseUnlessStopped(DWORD milliseconds);  // false once stopped

    os::ProcessApi& system_;
    ComPtr<IDispatch> sink_;  // the thread's own once it runs
    const std::function<void()> dropped_;
    std::mutex mutex_;  // guards what follows; never held while the sink is called
    std::condition_variable changed_;
    std::deque<SinkEvent> queue_;
    bool stopped_ = false;
};

}  // namespace component
