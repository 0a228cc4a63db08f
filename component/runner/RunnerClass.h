#pragma once
// What the three classes of the runner's type library share: COM reference counting that
// counts towards the server's lifetime, IDispatch driven by library 2's description of their
// dual interface, and error information for that interface.

#include "component/ComPtr.h"
#include "component/ErrorReport.h"
#include "component/KeptStubs.h"
#include "component/ServerLifetime.h"
#include "component/TypeLibrary.h"

#include <oaidl.h>

#include <atomic>
#include <memory>
#include <new>
#include <utility>

namespace component {

// The description of a dual interface of the runner's library (the executable's TYPELIB 2).
// Loaded once per process, by whichever of the apartment's threads asks first.
using RunnerTypeInfo = DualInterfaceInfo;
HRESULT LoadRunnerTypeInfo(REFIID iid, RunnerTypeInfo& info);
// The description of one of the library's coclasses (for IProvideClassInfo).
HRESULT LoadRunnerClassInfo(REFCLSID classId, ITypeInfo** info);

// An interface a class still answers after a newer one became its default: a client compiled
// against it keeps calling its vtable slots. Its members are a prefix of the newer interface's
// (the same dispatch ids, with the newer one's parameters appended), so one IDispatch, driven by
// the newer description, serves both.
template <typename Interface, const IID* kInterfaceId>
struct Shipped {
    using type = Interface;
    static const IID& iid() { return *kInterfaceId; }
};

// The objects live in the multithreaded apartment (RunnerApartment): any member may be called
// on several threads at once, so each class guards its own state.
template <typename Interface, const IID* kInterfaceId, typename... Older>
class RunnerClass : public Interface, public Older::type..., public ISupportErrorInfo {
public:
    RunnerClass() { ServerLifetime::Instance().AddLock(); }
    // One the server holds for itself: it does not keep the server running.
    explicit RunnerClass(ServerHeld) : counted_(false) {}
    virtual ~RunnerClass() {
        if (counted_) ServerLifetime::Instance().ReleaseLock();
    }
    RunnerClass(const RunnerClass&) = delete;
    RunnerClass& operator=(const RunnerClass&) = delete;

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == *kInterfaceId) {
            *object = static_cast<Interface*>(this);
        } else if (riid == IID_ISupportErrorInfo) {
            *object = static_cast<ISupportErrorInfo*>(this);
        } else {
            // The older interfaces, then whatever the derived class adds.
            ((riid == Older::iid() ? (void)(*object = static_cast<typename Older::type*>(this))
                                   : (void)0),
             ...);
            if (!*object) *object = OtherInterface(riid);
        }
        if (!*object) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG remaining = --references_;
        if (remaining == 0) {
            // In a multithreaded apartment every thread of it is the object's own ("Multithreaded
            // Apartments"), so the object goes here and now: when Release returns, its tree has
            // ended and its last log entry is written.
            LastReleased();
            const std::unique_ptr<RunnerClass> owned(this);
        }
        return remaining;
    }

    // IDispatch
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
        if (!info) return E_POINTER;
        *info = nullptr;
        if (index != 0) return DISP_E_BADINDEX;
        return GuardStatus([&] {
            RunnerTypeInfo loaded;
            const HRESULT hr = LoadRunnerTypeInfo(*kInterfaceId, loaded);
            if (SUCCEEDED(hr)) *info = loaded.dispatch.Detach();
            return hr;
        });
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID,
                                            DISPID* ids) override {
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        return GuardStatus([&] {
            RunnerTypeInfo loaded;
            const HRESULT hr = LoadRunnerTypeInfo(*kInterfaceId, loaded);
            return FAILED(hr) ? hr : loaded.dispatch->GetIDsOfNames(names, count, ids);
        });
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID, WORD flags,
                                     DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                                     UINT* argumentError) override {
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        // A client may release its last reference while the member runs: the object and its
        // type information must outlive the whole call.
        const CallReference self(*this);
        return GuardStatus([&] {
            RunnerTypeInfo loaded;
            const HRESULT hr = LoadRunnerTypeInfo(*kInterfaceId, loaded);
            if (FAILED(hr)) return hr;
            ::SetErrorInfo(/*dwReserved=*/0, /*perrinfo=*/nullptr);
            return loaded.vtable->Invoke(static_cast<Interface*>(this), id, flags, params, result,
                                         exception, argumentError);
        });
    }

    // ISupportErrorInfo
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
        const bool older = ((riid == Older::iid()) || ...);
        return riid == *kInterfaceId || older ? S_OK : S_FALSE;
    }

    // A new object of the derived class, handed out as its interface.
    template <typename Derived, typename... Arguments>
    static ComPtr<Interface> Create(Arguments&&... arguments) {
        auto created = std::make_unique<Derived>(std::forward<Arguments>(arguments)...);
        ComPtr<Interface> result;
        *result.receive() = static_cast<Interface*>(created.release());  // its first reference
        return result;
    }

protected:
    // A further interface of the derived class (already cast), or null.
    virtual void* OtherInterface(REFIID) { return nullptr; }
    // Called on the last release, before the destruction: what must happen first (ending a
    // running tree at once, before the destruction waits for its reader).
    virtual void LastReleased() noexcept {}

private:
    std::atomic<ULONG> references_{1};  // a release may come on another thread
    const bool counted_ = true;          // toward the server's lifetime
};

}  // namespace component
