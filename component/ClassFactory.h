#pragma once
// A class object of the server: makes objects of one class (morvaneCom, morvaneRunner) for
// every client.

#include <unknwn.h>

namespace component {

class ClassFactory final : public IClassFactory {
public:
    // Makes one object holding one reference, which the caller owns.
    using Creator = HRESULT (*)(REFIID riid, void** object);
    explicit ClassFactory(Creator create) : create_(create) {}

    // IUnknown. The factory lives as long as the process; its counts do not keep it alive.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    // IClassFactory
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

private:
    Creator create_;
};

}  // namespace component
