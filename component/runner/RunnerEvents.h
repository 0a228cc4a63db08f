#pragma once
// The process object's events (the dispinterface _RunnerProcessEvents): the sinks that clients
// advise through its connection point, and the listener that passes the runner's lines and exit
// on to them.
//
// The runner's event thread only queues each event for every sink (component/runner/
// SinkDelivery.h): it never calls a sink, so neither it nor a release that waits for it ever
// waits for a sink's client. Each sink is called on a thread of its own, in order; one that
// blocks or refuses calls delays only itself. After Close (the object's last release) no event
// starts; a call in progress returns on its own thread, which then lets its sink go.

#include "component/ComPtr.h"
#include "component/runner/SinkDelivery.h"
#include "runner/Runner.h"

#include <ocidl.h>
#include <olectl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace component {

class RunnerEvents final : public runner::ProcessListener,
                           public std::enable_shared_from_this<RunnerEvents> {
public:
    // Delivery threads are made through `system`.
    explicit RunnerEvents(os::ProcessApi& system) : system_(system) {}
    ~RunnerEvents() override { Close(); }
    RunnerEvents(const RunnerEvents&) = delete;
    RunnerEvents& operator=(const RunnerEvents&) = delete;

    // The sink's _RunnerProcessEvents (CONNECT_E_CANNOTCONNECT without it), with a delivery
    // thread of its own; any failure leaves nothing connected. A sink advised after the exit
    // hears Exited at once.
    HRESULT Advise(IUnknown* sink, DWORD* cookie);
    // CONNECT_E_NOCONNECTION for a cookie never given, already removed or dropped.
    HRESULT Unadvise(DWORD cookie);
    // The object is let go: no event starts from now on. Returns at once.
    void Close() noexcept;
    bool HasSinks();

    void OutputLine(std::wstring_view line) override;
    void ErrorLine(std::wstring_view line) override;
    void Exited(DWORD exitCode) override;

private:
    struct Sink {
        DWORD cookie;
        std::shared_ptr<SinkDelivery> delivery;
    };
    void RaiseLine(DISPID id, std::wstring_view line);
    void QueueForAll(const SinkEvent& event);
    std::shared_ptr<SinkDelivery> Remove(DWORD cookie);

    os::ProcessApi& system_;
    std::mutex mutex_;  // guards what follows; never held while a sink is called
    std::vector<Sink> sinks_;
    DWORD nextCookie_ = 1;
    bool closed_ = false;
    std::optional<LONG> exitCode_;  // once Exited was told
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
