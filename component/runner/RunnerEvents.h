#pragma once
// The process object's events (the dispinterface _RunnerProcessEvents): the sinks that clients
// advise through its connection point, and the listener that passes the runner's lines and exit
// on to them.
//
// The runner calls the listener on an event thread of the process's own, which joins the
// multithreaded apartment, where the sinks' proxies were received ("Processes, Threads, and
// Apartments"): it may call them directly. Each sink gets the events in order; a sink whose call
// fails (it raised an error, or its process has gone) is dropped, and the others go on. A member
// it does not handle (DISP_E_MEMBERNOTFOUND, as script sinks answer for an event without a
// handler) is no failure.

#include "component/ComPtr.h"
#include "runner/Runner.h"

#include <ocidl.h>
#include <olectl.h>

#include <functional>
#include <mutex>
#include <vector>

namespace component {

class RunnerEvents final : public runner::ProcessListener {
public:
    // The sink's dispatch interface: the events' own if it answers for it, else IDispatch.
    // CONNECT_E_CANNOTCONNECT for a sink that has neither.
    HRESULT Advise(IUnknown* sink, DWORD* cookie);
    HRESULT Unadvise(DWORD cookie);  // CONNECT_E_NOCONNECTION for an unknown cookie
    bool HasSinks();

    void ThreadStarts() override;
    void OutputLine(std::wstring_view line) override;
    void ErrorLine(std::wstring_view line) override;
    void Exited(DWORD exitCode) override;
    void ThreadEnds() override;

private:
    struct Sink {
        DWORD cookie;
        ComPtr<IDispatch> dispatch;
    };
    void Raise(DISPID id, VARIANT& argument);
    void RaiseLine(DISPID id, std::wstring_view line);
    std::vector<Sink> Sinks();

    std::mutex mutex_;  // guards the sinks; never held while a sink is called
    std::vector<Sink> sinks_;
    DWORD nextCookie_ = 1;
    bool comInitialized_ = false;  // on the event thread
};

// The process object's one connection point, for _RunnerProcessEvents. It lives inside its
// container and counts its references there ("IConnectionPoint::GetConnectionPointContainer").
class RunnerConnectionPoint final : public IConnectionPoint {
public:
    // `advised` runs after each sink is advised (the container starts the events then).
    RunnerConnectionPoint(IConnectionPointContainer& container, RunnerEvents& events,
                          std::function<void()> advised)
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
    std::function<void()> advised_;
};

}  // namespace component
