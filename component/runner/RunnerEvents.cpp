#include "component/runner/RunnerEvents.h"

#include "component/morvaneRunner_h.h"
#include "os/Bstr.h"
#include "os/Variant.h"

#include <objbase.h>

#include <algorithm>
#include <new>

namespace component {

namespace {

constexpr DISPID kOutputLine = 1;
constexpr DISPID kErrorLine = 2;
constexpr DISPID kExited = 3;

// Failures of a sink that mean "this event is not handled here", not that the sink is broken.
bool Unhandled(HRESULT hr) { return hr == DISP_E_MEMBERNOTFOUND || hr == DISP_E_UNKNOWNNAME; }

}  // namespace

HRESULT RunnerEvents::Advise(IUnknown* sink, DWORD* cookie) {
    if (!cookie) return E_POINTER;
    *cookie = 0;
    if (!sink) return E_POINTER;
    ComPtr<IDispatch> dispatch;
    if (FAILED(sink->QueryInterface(DIID__RunnerProcessEvents,
                                    reinterpret_cast<void**>(dispatch.receive()))) &&
        FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(dispatch.receive())))) {
        return CONNECT_E_CANNOTCONNECT;
    }
    try {
        const std::lock_guard<std::mutex> lock(mutex_);
        sinks_.push_back({nextCookie_, dispatch});
        *cookie = nextCookie_++;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT RunnerEvents::Unadvise(DWORD cookie) {
    ComPtr<IDispatch> released;  // let go outside the lock: a release may call out
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = std::find_if(sinks_.begin(), sinks_.end(),
                                        [cookie](const Sink& sink) { return sink.cookie == cookie; });
        if (found == sinks_.end()) return CONNECT_E_NOCONNECTION;
        released = found->dispatch;
        sinks_.erase(found);
    }
    return S_OK;
}

bool RunnerEvents::HasSinks() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return !sinks_.empty();
}

std::vector<RunnerEvents::Sink> RunnerEvents::Sinks() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return sinks_;
}

void RunnerEvents::ThreadStarts() {
    comInitialized_ = SUCCEEDED(::CoInitializeEx(/*pvReserved=*/nullptr, COINIT_MULTITHREADED));
}

void RunnerEvents::ThreadEnds() {
    if (comInitialized_) ::CoUninitialize();
    comInitialized_ = false;
}

// Calls every sink in turn, outside the lock, so that advising and unadvising never wait for a
// slow sink.
void RunnerEvents::Raise(DISPID id, VARIANT& argument) {
    std::vector<Sink> sinks;
    try {
        sinks = Sinks();
    } catch (const std::bad_alloc&) {
        return;  // this event is lost; the run goes on
    }
    for (Sink& sink : sinks) {
        DISPPARAMS parameters = {&argument, /*rgdispidNamedArgs=*/nullptr, /*cArgs=*/1,
                                 /*cNamedArgs=*/0};
        EXCEPINFO exception = {};
        const HRESULT hr = sink.dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                                                 &parameters, /*pVarResult=*/nullptr, &exception,
                                                 /*puArgErr=*/nullptr);
        ::SysFreeString(exception.bstrSource);
        ::SysFreeString(exception.bstrDescription);
        ::SysFreeString(exception.bstrHelpFile);
        if (FAILED(hr) && !Unhandled(hr)) Unadvise(sink.cookie);  // dropped
    }
}

// A line event: its text as the one argument. Exhausted memory loses this event only.
void RunnerEvents::RaiseLine(DISPID id, std::wstring_view line) {
    if (!HasSinks()) return;
    try {
        os::Variant text;
        text.get()->bstrVal = os::Bstr(line).Detach();
        text.get()->vt = VT_BSTR;
        Raise(id, *text.get());
    } catch (const std::bad_alloc&) {
    }
}

void RunnerEvents::OutputLine(std::wstring_view line) { RaiseLine(kOutputLine, line); }

void RunnerEvents::ErrorLine(std::wstring_view line) { RaiseLine(kErrorLine, line); }

void RunnerEvents::Exited(DWORD exitCode) {
    VARIANT code;
    code.vt = VT_I4;
    code.lVal = static_cast<LONG>(exitCode);
    Raise(kExited, code);
}

// ---- the connection point --------------------------------------------------------------------

HRESULT RunnerConnectionPoint::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
        *object = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT RunnerConnectionPoint::GetConnectionInterface(IID* iid) {
    if (!iid) return E_POINTER;
    *iid = DIID__RunnerProcessEvents;
    return S_OK;
}

HRESULT RunnerConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
    if (!container) return E_POINTER;
    container_.AddRef();
    *container = &container_;
    return S_OK;
}

HRESULT RunnerConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
    const HRESULT hr = events_.Advise(sink, cookie);
    if (SUCCEEDED(hr)) advised_();
    return hr;
}

HRESULT RunnerConnectionPoint::Unadvise(DWORD cookie) { return events_.Unadvise(cookie); }

// Enumeration is optional ("IConnectionPoint::EnumConnections": E_NOTIMPL).
HRESULT RunnerConnectionPoint::EnumConnections(IEnumConnections** connections) {
    if (!connections) return E_POINTER;
    *connections = nullptr;
    return E_NOTIMPL;
}

}  // namespace component
