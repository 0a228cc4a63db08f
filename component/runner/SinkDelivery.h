#pragma once
// The advised sinks of the process objects' events, and the few threads that call them.
//
// A sink holds its reader's places in its process's collected output (runner::EventReader), no
// copy of the lines, and no thread while it has nothing to deliver: when the process has news,
// the sink is handed to the pool, and one of the pool's threads calls it, one event at a time,
// until it has caught up. A sink is on one thread at a time, so its order holds. The pool grows
// while all its threads are busy (a thread blocked in a call to a stalled or busy client holds
// back only that sink), up to a bound, and a thread that found nothing to do for a while leaves:
// at rest the pool holds none ("Thread Pools").
//
// The threads join the multithreaded apartment, where the sinks' proxies were received
// ("Processes, Threads, and Apartments"). Nobody ever waits for one. A sink's reference is let
// go on a pool thread too, never on the thread of an Unadvise or of a release, which may be the
// sink's own client calling.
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
#include "os/ProcessHandle.h"
#include "runner/Runner.h"

#include <oaidl.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace component {

// The events' dispatch ids in _RunnerProcessEvents.
constexpr DISPID kOutputLineEvent = 1;
constexpr DISPID kErrorLineEvent = 2;
constexpr DISPID kExitedEvent = 3;

enum class SinkAnswer { Done, Retry, Drop };
SinkAnswer MeaningOf(HRESULT answer);

class SinkDelivery;

class SinkPool : public std::enable_shared_from_this<SinkPool> {
public:
    // A bound on the threads: past it, sinks with news wait for a thread to come free.
    static constexpr size_t kMostThreads = 64;
    // The pool of this layer, made when none is there. Throws std::bad_alloc.
    static std::shared_ptr<SinkPool> For(os::ProcessApi& system);
    explicit SinkPool(os::ProcessApi& system) : system_(system) {}
    SinkPool(const SinkPool&) = delete;
    SinkPool& operator=(const SinkPool&) = delete;

    // Keeps `delivery` until one of its threads takes it, making a thread when none is free.
    // S_OK, or the system's code when the pool has no thread and none could be made.
    HRESULT Serve(std::shared_ptr<SinkDelivery> delivery) noexcept;
    // A thread for those waiting, if none is free.
    HRESULT Grow() noexcept;
    // Gives back a delivery it still keeps (an Advise that failed).
    void Withdraw(const SinkDelivery& delivery) noexcept;
    size_t Threads() const;      // all its threads now
    size_t BusyThreads() const;  // those serving a sink

private:
    static DWORD WINAPI Main(LPVOID parameter);
    void Work() noexcept;
    HRESULT GrowIfNoneFree(std::unique_lock<std::mutex>& lock) noexcept;
    std::shared_ptr<SinkDelivery> TakeFirst();  // under the lock
    void Append(std::shared_ptr<SinkDelivery> delivery);  // under the lock

    os::ProcessApi& system_;
    mutable std::mutex mutex_;  // guards what follows
    std::condition_variable ready_;
    // The sinks waiting for a thread, linked through themselves: keeping one never allocates.
    std::shared_ptr<SinkDelivery> first_;
    SinkDelivery* last_ = nullptr;
    size_t waitingCount_ = 0;  // on the list
    size_t threads_ = 0;
    size_t idle_ = 0;
};

class SinkDelivery : public std::enable_shared_from_this<SinkDelivery> {
public:
    // `dropped` runs on a pool thread when the sink is dropped (not when it is stopped).
    SinkDelivery(os::ProcessApi& system, std::shared_ptr<SinkPool> pool, ComPtr<IDispatch> sink,
                 std::unique_ptr<runner::EventReader> reader, std::function<void()> dropped);
    SinkDelivery(const SinkDelivery&) = delete;
    SinkDelivery& operator=(const SinkDelivery&) = delete;

    // Makes what a pause needs: S_OK or the system's code.
    HRESULT Prepare() noexcept;
    // There may be news: the pool calls the sink until it has caught up. S_OK, or the pool's
    // failure (it then has no thread at all; the sink is still kept for the next one).
    HRESULT Wake() noexcept;
    // No further event starts; a call in progress returns on its own, and a pool thread lets
    // the sink go. Returns at once.
    void Stop() noexcept;
    // On a pool thread: delivers what there is. True when it wants another turn after the
    // others that wait.
    bool Serve() noexcept;

private:
    friend class SinkPool;
    bool Stopped();
    SinkAnswer Deliver(const runner::ProcessEvent& event);
    HRESULT Call(const runner::ProcessEvent& event);
    bool PauseUnlessStopped(DWORD milliseconds);  // false once stopped
    void LetGo() noexcept;

    os::ProcessApi& system_;
    const std::shared_ptr<SinkPool> pool_;
    ComPtr<IDispatch> sink_;                       // a pool thread's once it runs
    std::unique_ptr<runner::EventReader> reader_;  // used on the serving thread only
    const std::function<void()> dropped_;
    os::ProcessHandle stopEvent_;  // set by Stop: a pause ends at once
    std::mutex mutex_;  // guards what follows; never held while the sink is called
    bool scheduled_ = false;  // with the pool, or being served
    bool again_ = false;      // news came while it was served
    bool stopped_ = false;
    std::shared_ptr<SinkDelivery> nextWaiting_;  // the pool's list, under its lock
    bool waiting_ = false;                       // on the pool's list
};

}  // namespace component
