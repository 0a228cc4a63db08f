#pragma once
// A class object of the server: makes objects of one class (morvaneCom, morvaneRunner) for
// every client.

#include <unknwn.h>

namespace component { class ServerLifetime; }

namespace component {

class ClassFactory final : public IClassFactory {
public:
    // Makes one object holding one reference, which the caller owns.
    using Creator = HRESULT (*)(REFIID riid, void** object);
    // Objects count towards `lifetime`: the server's own unless a test gives another.
    explicit ClassFactory(Creator create);
    ClassFactory(Creator create, ServerLifetime& lifetime) : create_(create), lifetime_(lifetime) {}

    // IUnknown. The factory lives as long as the process; its counts do not keep it alive.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    // IClassFactory
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

private:
    Creator create_;
    ServerLifetime& lifetime_;
};

}  // namespace component
