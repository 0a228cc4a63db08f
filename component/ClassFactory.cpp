#include "component/ClassFactory.h"

#include "component/ErrorReport.h"
#include "component/ServerLifetime.h"

namespace component {

namespace {

// One lock for the length of a creation: the exit cannot be decided while an object is made
// on one thread and the linger runs out on another.
class CreationLock {
public:
    explicit CreationLock(ServerLifetime& lifetime) : lifetime_(lifetime), held_(lifetime.AddLock()) {}
    ~CreationLock() {
        if (held_) lifetime_.ReleaseLock();
    }
    CreationLock(const CreationLock&) = delete;
    CreationLock& operator=(const CreationLock&) = delete;
    bool held() const { return held_; }

private:
    ServerLifetime& lifetime_;
    bool held_;
};

}  // namespace

ClassFactory::ClassFactory(Creator create) : ClassFactory(create, ServerLifetime::Instance()) {}

HRESULT ClassFactory::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
        *object = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT ClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    // Once the exit is decided, an object made now would be disconnected with the process; this
    // status makes COM start a new server for the client instead.
    const CreationLock creating(lifetime_);
    if (!creating.held()) return CO_E_SERVER_STOPPING;
    return GuardStatus([&] { return create_(riid, object); });
}

HRESULT ClassFactory::LockServer(BOOL lock) {
    if (!lock) {
        lifetime_.ReleaseLock();
        return S_OK;
    }
    return lifetime_.AddLock() ? S_OK : CO_E_SERVER_STOPPING;
}

}  // namespace component
