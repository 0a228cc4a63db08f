#include "component/MorvaneObject.h"

#include "component/ErrorReport.h"
#include "component/ServerLifetime.h"
#include "component/TypeLibrary.h"
#include "exec/Engine.h"
#include "exec/RunCmd.h"
#include "log/DebugLog.h"
#include "os/Bstr.h"

#include <memory>

namespace component {

namespace {

// The methods' log: plain entries go through the object's private log slot; the closing entry
// of a captured run goes straight to the file, built in the capture's own buffer.
class ObjectLog final : public logging::LogSink {
public:
    explicit ObjectLog(MorvaneObject& object) : object_(object), file_(os::RealSystem()) {}

    void Write(std::wstring_view message) override {
        os::Bstr text(message);
        BSTR raw = text.get();
        object_.WriteDebugLog(&raw);
    }
    void WriteWithAnsiTail(std::wstring_view head, std::string& ansiTail) override {
        file_.WriteWithAnsiTail(head, ansiTail);
    }

private:
    MorvaneObject& object_;
    logging::DebugLog file_;
};

}  // namespace

HRESULT MorvaneObject::Create(REFIID riid, void** object) {
    auto created = std::make_unique<MorvaneObject>();
    // The object's own reference goes from the unique_ptr to COM counting here.
    MorvaneObject* raw = created.release();
    const HRESULT hr = raw->QueryInterface(riid, object);
    raw->Release();
    return hr;
}

HRESULT MorvaneObject::KeepStubs(KeptStubs& kept) {
    std::unique_ptr<MorvaneObject> held;
    try {
        held = std::make_unique<MorvaneObject>(ServerHeld{});
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    MorvaneObject* raw = held.release();  // its own reference, now counted by COM
    const HRESULT hr = kept.Keep(*static_cast<_morvaneCom*>(raw),
                                 {&IID_IDispatch, &IID_ISupportErrorInfo, &IID__morvaneCom});
    raw->Release();
    return hr;
}

MorvaneObject::MorvaneObject() { ServerLifetime::Instance().AddLock(); }

MorvaneObject::MorvaneObject(ServerHeld) : counted_(false) {}

MorvaneObject::~MorvaneObject() {
    if (counted_) ServerLifetime::Instance().ReleaseLock();
}

HRESULT MorvaneObject::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID__morvaneCom) {
        *object = static_cast<_morvaneCom*>(this);
    } else if (riid == IID_ISupportErrorInfo) {
        *object = static_cast<ISupportErrorInfo*>(this);
    } else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG MorvaneObject::AddRef() { return ++references_; }

ULONG MorvaneObject::Release() {
    const ULONG remaining = --references_;
    if (remaining == 0) {
        // The last reference owns the object, which goes on the server's thread.
        ServerLifetime::Instance().DestroyOnServerThread(std::unique_ptr<MorvaneObject>(this));
    }
    return remaining;
}

HRESULT MorvaneObject::LoadTypeInfo() {
    if (vtableInfo_) return S_OK;
    const std::wstring path = TypeLibraryPath(os::RealSystem().ModulePath(), /*resource=*/1);
    ComPtr<ITypeLib> library;
    HRESULT hr = ::LoadTypeLibEx(path.c_str(), REGKIND_NONE, library.receive());
    if (FAILED(hr)) return hr;
    DualInterfaceInfo described;
    hr = DescribeDualInterface(*library.get(), IID__morvaneCom, described);
    if (FAILED(hr)) return hr;
    dispatchInfo_ = described.dispatch;
    vtableInfo_ = described.vtable;
    return S_OK;
}

HRESULT MorvaneObject::GetTypeInfoCount(UINT* count) {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
}

HRESULT MorvaneObject::GetTypeInfo(UINT index, LCID, ITypeInfo** info) {
    if (!info) return E_POINTER;
    *info = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    return GuardStatus([&] {
        const HRESULT hr = LoadTypeInfo();
        if (FAILED(hr)) return hr;
        *info = ComPtr<ITypeInfo>(dispatchInfo_).Detach();
        return S_OK;
    });
}

HRESULT MorvaneObject::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID,
                                     DISPID* ids) {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    return GuardStatus([&] {
        const HRESULT hr = LoadTypeInfo();
        if (FAILED(hr)) return hr;
        return dispatchInfo_->GetIDsOfNames(names, count, ids);
    });
}

HRESULT MorvaneObject::Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params,
                              VARIANT* result, EXCEPINFO* exception, UINT* argumentError) {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    // The type information belongs to the object: a client that releases its last reference
    // while the member runs must not take it away from under this call.
    CallReference self(*this);
    return GuardStatus([&] {
        const HRESULT hr = LoadTypeInfo();
        if (FAILED(hr)) return hr;
        ::SetErrorInfo(/*dwReserved=*/0, /*perrinfo=*/nullptr);
        return vtableInfo_->Invoke(static_cast<_morvaneCom*>(this), id, flags, params, result,
                                   exception, argumentError);
    });
}

HRESULT MorvaneObject::RunCmd(BSTR strCmdLine, LONG wShowWindow, VARIANT_BOOL bWait,
                              VARIANT_BOOL* result) {
    if (!result) return E_POINTER;
    CallReference self(*this);
    bool succeeded = false;
    const HRESULT status = RunGuarded([&] {
        ObjectLog log(*this);
        succeeded = exec::RunCmd(os::RealSystem(), log, os::ViewOf(strCmdLine), wShowWindow,
                                 bWait != VARIANT_FALSE);
    });
    self.Release();
    *result = succeeded ? VARIANT_TRUE : VARIANT_FALSE;
    return status;
}

HRESULT MorvaneObject::RunCmd2(BSTR strCmdLine, LONG wShowWindow, BSTR* result) {
    if (!result) return E_POINTER;
    CallReference self(*this);
    os::Bstr output;
    const HRESULT status = RunGuarded([&] {
        ObjectLog log(*this);
        output = exec::RunCmd2(os::RealSystem(), log, os::ViewOf(strCmdLine), wShowWindow);
    });
    self.Release();
    *result = output.Detach();
    return status;
}

HRESULT MorvaneObject::morvane(BSTR strCmdLine, BSTR* result) {
    if (!result) return E_POINTER;
    CallReference self(*this);
    os::Bstr output;
    const HRESULT status = RunGuarded([&] {
        ObjectLog log(*this);
        _morvaneCom& ownInterface = *this;
        const exec::CapturedRun runCaptured = [&ownInterface](std::wstring_view commandLine,
                                                              long showWindow) {
            os::Bstr command(commandLine);
            os::Bstr captured;
            const HRESULT hr = ownInterface.RunCmd2(command.get(), showWindow, captured.receive());
            if (FAILED(hr)) throw FailureOfStatus(hr);
            return captured;
        };
        output = exec::Morvane(os::RealSystem(), log, os::ViewOf(strCmdLine), runCaptured);
    });
    self.Release();
    *result = output.Detach();
    return status;
}

void MorvaneObject::WriteDebugLog(BSTR* message) {
    logging::DebugLog(os::RealSystem()).Write(os::ViewOf(*message));
}

HRESULT MorvaneObject::InterfaceSupportsErrorInfo(REFIID riid) {
    return riid == IID__morvaneCom ? S_OK : S_FALSE;
}

}  // namespace component
