#pragma once
// What the C++ clients of the process object's events share: a connection through its
// connection point, the arguments of Start, a program held until its input ends, and handing the
// object to another client process.
#include "tests/e2e/clients_support.h"

#include "component/morvaneRunner_h.h"

#include <ocidl.h>

#include <cwchar>
#include <string>

namespace clients {

constexpr DISPID kOutputLineEvent = 1;
constexpr DISPID kErrorLineEvent = 2;
constexpr DISPID kExitedEvent = 3;

// An event as the test sinks record it: "out:<line>", "err:<line>", "exit:<code>" ("?<dispid>"
// for anything else).
inline std::wstring EventText(DISPID id, const DISPPARAMS* params) {
    if (params && params->cArgs == 1) {
        const VARIANT& argument = params->rgvarg[0];
        if (id == kOutputLineEvent && argument.vt == VT_BSTR) return L"out:" + std::wstring(os::ViewOf(argument.bstrVal));
        if (id == kErrorLineEvent && argument.vt == VT_BSTR) return L"err:" + std::wstring(os::ViewOf(argument.bstrVal));
        if (id == kExitedEvent && argument.vt == VT_I4) return L"exit:" + std::to_wstring(argument.lVal);
    }
    return L"?" + std::to_wstring(id);
}

// What the test sinks share: IDispatch without type information, answering for the events'
// interface unless told not to. Each counts its references and handles Invoke its own way.
class SinkBase : public IDispatch {
public:
    explicit SinkBase(bool answersEvents = true) : answersEvents_(answersEvents) {}
    virtual ~SinkBase() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IDispatch ||
            (answersEvents_ && riid == DIID__RunnerProcessEvents)) {
            *object = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }

private:
    const bool answersEvents_;
};

// One advised connection, undone when it goes.
class Connection {
public:
    Connection(IUnknown& source, IDispatch& sink) {
        ComPtr<IConnectionPointContainer> container;
        if (FAILED(source.QueryInterface(IID_IConnectionPointContainer,
                                         reinterpret_cast<void**>(container.receive()))) ||
            FAILED(container->FindConnectionPoint(DIID__RunnerProcessEvents, point_.receive()))) {
            status_ = E_NOINTERFACE;
            return;
        }
        status_ = point_->Advise(&sink, &cookie_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (SUCCEEDED(status_)) point_->Unadvise(cookie_);
    }
    HRESULT status() const { return status_; }
    // Unadvise now (as VBA does when its WithEvents variable is set to Nothing); the status.
    HRESULT Disconnect() {
        if (FAILED(status_)) return status_;
        status_ = E_ABORT;
        const HRESULT hr = point_->Unadvise(cookie_);
        point_ = ComPtr<IConnectionPoint>();  // and let the point go
        return hr;
    }
    IConnectionPoint* point() const { return point_.get(); }
    DWORD cookie() const { return cookie_; }

private:
    ComPtr<IConnectionPoint> point_;
    DWORD cookie_ = 0;
    HRESULT status_ = E_FAIL;
};

inline ComPtr<_morvaneRunner2> CreateRunner(Checks& checks) {
    ComPtr<_morvaneRunner2> runner;
    checks.Status(::CoCreateInstance(CLSID_morvaneRunner, nullptr, CLSCTX_LOCAL_SERVER,
                                     IID__morvaneRunner2, reinterpret_cast<void**>(runner.receive())),
                  S_OK, "CoCreateInstance of the newer interface");
    return runner;
}

inline VARIANT Omitted() {
    VARIANT value;
    value.vt = VT_ERROR;
    value.scode = DISP_E_PARAMNOTFOUND;
    return value;
}

inline VARIANT Text(const Bstr& text) {
    VARIANT value;
    value.vt = VT_BSTR;
    value.bstrVal = text.get();  // borrowed: the caller keeps the Bstr
    return value;
}

inline VARIANT Boolean(bool value) {
    VARIANT result;
    result.vt = VT_BOOL;
    result.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return result;
}

// Starts a program that waits for its input to end before it writes, so that a sink advised
// after the start sees every line.
inline ComPtr<_RunnerProcess2> StartHeld(_morvaneRunner2& runner, const std::wstring& verbs,
                                  bool separateErrors) {
    const Bstr command(Probe(L"stdin " + verbs));
    ComPtr<_RunnerProcess2> process;
    runner.Start(Text(command), nullptr, nullptr, Omitted(), Boolean(separateErrors),
                 process.receive());
    return process;
}

// ---- handing the process object to another client ------------------------------------------------

// The object's marshalled reference (CoMarshalInterface, MSHCTX_LOCAL, MSHLFLAGS_NORMAL) as hex:
// how one client hands an object of the server to another process.
inline std::wstring MarshalToHex(IUnknown* object, REFIID iid) {
    ComPtr<IStream> stream;
    if (FAILED(::CreateStreamOnHGlobal(nullptr, /*fDeleteOnRelease=*/TRUE, stream.receive())) ||
        FAILED(::CoMarshalInterface(stream.get(), iid, object, MSHCTX_LOCAL, nullptr,
                                    MSHLFLAGS_NORMAL))) {
        return L"";
    }
    HGLOBAL memory = nullptr;
    ::GetHGlobalFromStream(stream.get(), &memory);
    const SIZE_T size = ::GlobalSize(memory);
    const auto* bytes = static_cast<const unsigned char*>(::GlobalLock(memory));
    std::wstring hex;
    for (SIZE_T i = 0; bytes && i < size; ++i) {
        wchar_t pair[3];
        std::swprintf(pair, 3, L"%02x", bytes[i]);
        hex += pair;
    }
    ::GlobalUnlock(memory);
    return hex;
}

inline ComPtr<IUnknown> UnmarshalFromHex(const std::wstring& hex) {
    ComPtr<IStream> stream;
    ComPtr<IUnknown> object;
    if (FAILED(::CreateStreamOnHGlobal(nullptr, TRUE, stream.receive()))) return object;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const unsigned char byte = static_cast<unsigned char>(std::wcstoul(hex.substr(i, 2).c_str(), nullptr, 16));
        stream->Write(&byte, 1, nullptr);
    }
    const LARGE_INTEGER start = {};
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    ::CoUnmarshalInterface(stream.get(), IID_IUnknown, reinterpret_cast<void**>(object.receive()));
    return object;
}

}  // namespace clients
