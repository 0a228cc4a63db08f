#pragma once
// The automation class morvaneCom: the dual interface _morvaneCom over the command execution.

#include "component/ComPtr.h"
#include "component/KeptStubs.h"
#include "component/morvaneCom_h.h"

#include <oaidl.h>

#include <atomic>

namespace component {

class MorvaneObject final : public _morvaneCom, public ISupportErrorInfo {
public:
    // Creates an object holding one reference, which the caller owns.
    static HRESULT Create(REFIID riid, void** object);
    // Keeps one stub of each interface its objects are called through (component/KeptStubs.h).
    static HRESULT KeepStubs(KeptStubs& kept);

    MorvaneObject();
    explicit MorvaneObject(ServerHeld);  // does not count toward the server's lifetime
    ~MorvaneObject();
    MorvaneObject(const MorvaneObject&) = delete;
    MorvaneObject& operator=(const MorvaneObject&) = delete;

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IDispatch, driven by the embedded type library.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                                            DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags,
                                     DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                                     UINT* argumentError) override;

    // _morvaneCom
    HRESULT STDMETHODCALLTYPE RunCmd(BSTR strCmdLine, LONG wShowWindow, VARIANT_BOOL bWait,
                                     VARIANT_BOOL* result) override;
    HRESULT STDMETHODCALLTYPE RunCmd2(BSTR strCmdLine, LONG wShowWindow, BSTR* result) override;
    HRESULT STDMETHODCALLTYPE morvane(BSTR strCmdLine, BSTR* result) override;

    // The private log writer. Declared first among the new virtual functions so that it takes
    // the slot right after the interface's members; the members call it through that slot.
    virtual void STDMETHODCALLTYPE WriteDebugLog(BSTR* message);

    // ISupportErrorInfo
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override;

private:
    HRESULT LoadTypeInfo();

    // Atomic: the platform may release an object on one of its own threads (Wine does).
    std::atomic<ULONG> references_{1};
    const bool counted_ = true;  // toward the server's lifetime
    ComPtr<ITypeInfo> dispatchInfo_;  // what clients are given
    ComPtr<ITypeInfo> vtableInfo_;    // what Invoke calls through
};

}  // namespace component
