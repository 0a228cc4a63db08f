#pragma once
// The one class object of the server: makes morvaneCom objects for every client.

#include <unknwn.h>

namespace component {

class ClassFactory final : public IClassFactory {
public:
    // IUnknown. The factory lives as long as the process; its counts do not keep it alive.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    // IClassFactory
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;
};

}  // namespace component
