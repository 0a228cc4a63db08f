#pragma once
// The process object's events (the dispinterface _RunnerProcessEvents): the sinks that clients
// advise through its connection point, each with its own reader of the program's lines from the
// first, and the listener that wakes them when the process has news.
//
// The runner's threads only wake the sinks (component/runner/SinkDelivery.h): they never call a
// sink, so neither they nor a release ever waits for a sink's client. The pool calls each sink
// in its order; one that blocks or refuses calls delays only itself. After Close (the object's
// last release) no event starts; a call in progress returns on its own thread, which then lets
// its sink go.

#include "component/ComPtr.h"
#include "component/runner/SinkDelivery.h"
#include "runner/Runner.h"

#include <ocidl.h>
#include <olectl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace component {

class RunnerEvents final : public runner::ProcessListener,
                           public std::enable_shared_from_this<RunnerEvents> {
public:
    // A new reader of the process's events for each sink (throws runner::RunFailure or
    // std::bad_alloc); the pool's threads are made through `system`.
    using Readers = std::function<std::unique_ptr<runner::EventReader>()>;
    RunnerEvents(os::ProcessApi& system, Readers readers)
        : system_(system), readers_(std::move(readers)) {}
    ~RunnerEvents() override { Close(); }
    RunnerEvents(const RunnerEvents&) = delete;
    RunnerEvents& operator=(const RunnerEvents&) = delete;

    // The sink's _RunnerProcessEvents (CONNECT_E_CANNOTCONNECT without it); it hears every line
    // from the program's first, then Exited. Any failure (E_OUTOFMEMORY, the system's code)
    // leaves nothing connected.
    HRESULT Advise(IUnknown* sink, DWORD* cookie);
    // CONNECT_E_NOCONNECTION for a cookie never given, already removed or dropped.
    HRESULT Unadvise(DWORD cookie);
    // The object is let go: no event starts from now on. Returns at once.
    void Close() noexcept;
    bool HasSinks();

    void EventsArrived() noexcept override;  // wakes every sink

private:
    struct Sink {
        DWORD cookie;
        std::shared_ptr<SinkDelivery> delivery;
    };
    std::shared_ptr<SinkDelivery> Remove(DWORD cookie);
    HRESULT Connect(ComPtr<IDispatch> dispatch, DWORD* cookie);

    os::ProcessApi& system_;
    const Readers readers_;
    std::mutex mutex_;  // guards what follows; never held while a sink is called
    std::vector<Sink> sinks_;
    DWORD nextCookie_ = 1;
    bool closed_ = false;
};

// The runner's listening, started by the first Advise that needs it: a run nobody listens to
// costs nothing more. A failure leaves it as it was, for the next Advise to try again.
class Listening {
public:
    // `listen` throws runner::RunFailure or std::bad_alloc when it cannot start.
    explicit Listening(std::function<void()> listen) : listen_(std::move(listen)) {}
    HRESULT Start() noexcept;

private:
    const std::function<void()> listen_;
    std::mutex mutex_;  // guards what follows
    bool listening_ = false;
};

// The process object's one connection point, for _RunnerProcessEvents. It lives inside its
// container and counts its references there ("IConnectionPoint::GetConnectionPointContainer").
class RunnerConnectionPoint final : public IConnectionPoint {
public:
    // `advised` runs after each sink is advised (the container starts the events then); its
    // failure undoes that Advise.
    RunnerConnectionPoint(IConnectionPointContainer& container, RunnerEvents& events,
                          std::function<HRESULT()> advised)
        : container_(container), events_(events), advised_(std::move(advised)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return container_.AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return container_.Release(); }

    HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override;
    HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** container) override;
    HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override;
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override;
    HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** connections) override;

private:
    IConnectionPointContainer& container_;
    RunnerEvents& events_;
    std::function<HRESULT()> advised_;
};

// The container's list of its connection points: the one point, enumerated as
// "IEnumConnectionPoints" says. It holds the point, and so the container, while it lives.
class ConnectionPointList final : public IEnumConnectionPoints {
public:
    static HRESULT Create(IConnectionPoint& point, ULONG position, IEnumConnectionPoints** list);
    ConnectionPointList(IConnectionPoint& point, ULONG position);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE Next(ULONG count, IConnectionPoint** points, ULONG* fetched) override;
    HRESULT STDMETHODCALLTYPE Skip(ULONG count) override;
    HRESULT STDMETHODCALLTYPE Reset() override;
    HRESULT STDMETHODCALLTYPE Clone(IEnumConnectionPoints** copy) override;

private:
    ComPtr<IConnectionPoint> point_;
    std::mutex mutex_;  // guards the position: a list may be used on several threads at once
    ULONG position_;    // 0 before the point, 1 after it
    std::atomic<ULONG> references_{1};
};

}  // namespace component
