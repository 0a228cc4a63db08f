#include "component/ClassFactory.h"

#include "component/ErrorReport.h"
#include "component/ServerLifetime.h"

namespace component {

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
    if (!ServerLifetime::Instance().Accepts()) return CO_E_SERVER_STOPPING;
    return GuardStatus([&] { return create_(riid, object); });
}

HRESULT ClassFactory::LockServer(BOOL lock) {
    if (lock) {
        if (!ServerLifetime::Instance().Accepts()) return CO_E_SERVER_STOPPING;
        ServerLifetime::Instance().AddLock();
    } else {
        ServerLifetime::Instance().ReleaseLock();
    }
    return S_OK;
}

}  // namespace component
