// Runs command lines through morvaneCom from C++, bound early through the interface's vtable.
//   run-and-capture.exe ["command line to capture"]
// Build: include the header that widl generates from component/morvaneCom.idl (morvaneCom_h.h)
// and link the interface identifiers (morvaneCom_i.c) with ole32, oleaut32 and uuid; see
// examples/CMakeLists.txt. Needs morvaneCom.exe registered (morvaneCom.exe /RegServer).
#include "component/morvaneCom_h.h"

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdio>
#include <string>

namespace {

// Owns one interface pointer.
template <typename T>
class Ref {
public:
    Ref() = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
        if (pointer_) pointer_->Release();
    }
    T* operator->() const { return pointer_; }
    void** receive() { return reinterpret_cast<void**>(&pointer_); }

private:
    T* pointer_ = nullptr;
};

// Owns one BSTR; a null BSTR reads as the empty string.
class Text {
public:
    Text() = default;
    explicit Text(const wchar_t* text) : value_(::SysAllocString(text)) {}
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    ~Text() { ::SysFreeString(value_); }
    BSTR get() const { return value_; }
    BSTR* receive() {
        ::SysFreeString(value_);
        value_ = nullptr;
        return &value_;
    }
    std::wstring str() const { return std::wstring(value_ ? value_ : L"", ::SysStringLen(value_)); }

private:
    BSTR value_ = nullptr;
};

class ComInit {
public:
    ComInit() : hr_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ComInit(const ComInit&) = delete;
    ComInit& operator=(const ComInit&) = delete;
    ~ComInit() {
        if (SUCCEEDED(hr_)) ::CoUninitialize();
    }
    HRESULT status() const { return hr_; }

private:
    HRESULT hr_;
};

// The description of the last failed call, where the platform carries it.
std::wstring ErrorDescription() {
    Ref<IErrorInfo> info;
    Text description;
    if (::GetErrorInfo(0, reinterpret_cast<IErrorInfo**>(info.receive())) == S_OK) {
        info->GetDescription(description.receive());
    }
    return description.str();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    ComInit com;
    if (FAILED(com.status())) return 1;

    Ref<_morvaneCom> server;
    HRESULT hr = ::CoCreateInstance(CLSID_morvaneCom, nullptr, CLSCTX_LOCAL_SERVER, IID__morvaneCom,
                                    server.receive());
    if (FAILED(hr)) {
        std::printf("cannot create Kelvora.morvaneCom: 0x%08lX (is morvaneCom.exe registered?)\n",
                    static_cast<unsigned long>(hr));
        return 1;
    }

    // RunCmd2: everything the program writes to standard output and standard error. 0 hides its
    // window.
    Text commandLine(argc > 1 ? argv[1] : L"cmd /c echo Hello from morvaneCom");
    Text output;
    hr = server->RunCmd2(commandLine.get(), /*wShowWindow=*/0, output.receive());
    std::printf("RunCmd2: 0x%08lX, returned: %ls\n", static_cast<unsigned long>(hr),
                output.str().c_str());

    // RunCmd: starts and, with VARIANT_TRUE, waits. VARIANT_TRUE back means started (and waited
    // for); the program's own exit code does not count.
    VARIANT_BOOL waited = VARIANT_FALSE;
    hr = server->RunCmd(Text(L"cmd /c exit 3").get(), /*wShowWindow=*/0, /*bWait=*/VARIANT_TRUE,
                        &waited);
    std::printf("RunCmd: 0x%08lX, waited: %s\n", static_cast<unsigned long>(hr),
                waited ? "true" : "false");
    const bool worked = SUCCEEDED(hr) && waited == VARIANT_TRUE;

    // morvane: the engine morvane.dll beside morvaneCom.exe, run hidden with these arguments.
    Text engineOutput;
    hr = server->morvane(Text(L"--help").get(), engineOutput.receive());
    std::printf("morvane: 0x%08lX, returned: %ls\n", static_cast<unsigned long>(hr),
                engineOutput.str().c_str());

    // A show-window value outside 16 bits fails with 0x800A0006 (run-time error 6, "Overflow"),
    // and the result is a null BSTR.
    Text failed;
    hr = server->RunCmd2(commandLine.get(), /*wShowWindow=*/70000, failed.receive());
    std::printf("RunCmd2 with wShowWindow 70000: 0x%08lX [%ls], result is %s\n",
                static_cast<unsigned long>(hr), ErrorDescription().c_str(),
                failed.get() ? "a string" : "a null BSTR");
    return worked && hr == static_cast<HRESULT>(0x800A0006) ? 0 : 1;
}
