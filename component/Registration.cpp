#include "component/Registration.h"

#include "component/ComPtr.h"
#include "component/morvaneCom_h.h"
#include "os/Bstr.h"
#include "os/System.h"

#include <oleauto.h>

#include <string>

// mingw-w64's oleauto.h does not declare these; oleaut32 exports them.
extern "C" {
HRESULT WINAPI RegisterTypeLibForUser(ITypeLib* ptlib, OLECHAR* szFullPath, OLECHAR* szHelpDir);
HRESULT WINAPI UnRegisterTypeLibForUser(REFGUID libID, WORD wMajorVerNum, WORD wMinorVerNum,
                                        LCID lcid, SYSKIND syskind);
}

namespace component {

namespace {

constexpr wchar_t kProgId[] = L"Kelvora.morvaneCom";
constexpr wchar_t kClassName[] = L"morvaneCom";
constexpr WORD kLibraryMajor = 1;
constexpr WORD kLibraryMinor = 0;

class RegKey {
public:
    RegKey() = default;
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    ~RegKey() {
        if (key_) ::RegCloseKey(key_);
    }
    HKEY get() const { return key_; }
    HKEY* receive() { return &key_; }

private:
    HKEY key_ = nullptr;
};

HKEY RootOf(RegistrationScope scope) {
    return scope == RegistrationScope::Machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

std::wstring GuidText(REFGUID guid) {
    wchar_t text[40] = {};
    ::StringFromGUID2(guid, text, static_cast<int>(std::size(text)));
    return text;
}

std::wstring ClassesPath(const std::wstring& subKey) { return L"Software\\Classes\\" + subKey; }

std::wstring ClassKey() { return ClassesPath(L"CLSID\\" + GuidText(CLSID_morvaneCom)); }
std::wstring ProgIdKey() { return ClassesPath(kProgId); }

LONG SetDefaultValue(HKEY root, const std::wstring& path, const std::wstring& value) {
    RegKey key;
    LONG status = ::RegCreateKeyExW(root, path.c_str(), /*Reserved=*/0, /*lpClass=*/nullptr,
                                    REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                                    /*lpSecurityAttributes=*/nullptr, key.receive(),
                                    /*lpdwDisposition=*/nullptr);
    if (status != ERROR_SUCCESS) return status;
    const DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
    return ::RegSetValueExW(key.get(), /*lpValueName=*/nullptr, /*Reserved=*/0, REG_SZ,
                            reinterpret_cast<const BYTE*>(value.c_str()), bytes);
}

LONG DeleteTree(HKEY root, const std::wstring& path) {
    const LONG status = ::RegDeleteTreeW(root, path.c_str());
    if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) {
        // RegDeleteTree leaves the key itself on some systems; remove it too.
        const LONG removed = ::RegDeleteKeyW(root, path.c_str());
        return removed == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : removed;
    }
    return status;
}

HRESULT WriteClassKeys(HKEY root, const std::wstring& modulePath) {
    const std::wstring classKey = ClassKey();
    const std::wstring entries[][2] = {
        {classKey, kClassName},
        // Quoted: an unquoted path with spaces lets a program earlier on that path be started.
        {classKey + L"\\LocalServer32", L"\"" + modulePath + L"\""},
        {classKey + L"\\ProgID", kProgId},
        {classKey + L"\\TypeLib", GuidText(LIBID_Kelvora)},
        {ProgIdKey(), kClassName},
        {ProgIdKey() + L"\\CLSID", GuidText(CLSID_morvaneCom)},
    };
    for (const auto& entry : entries) {
        const LONG status = SetDefaultValue(root, entry[0], entry[1]);
        if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    }
    return S_OK;
}

HRESULT RegisterLibrary(RegistrationScope scope, const std::wstring& modulePath) {
    ComPtr<ITypeLib> library;
    HRESULT hr = ::LoadTypeLibEx(modulePath.c_str(), REGKIND_NONE, library.receive());
    if (FAILED(hr)) return hr;
    std::wstring path = modulePath;
    return scope == RegistrationScope::Machine
               ? ::RegisterTypeLib(library.get(), path.data(), /*szHelpDir=*/nullptr)
               : ::RegisterTypeLibForUser(library.get(), path.data(), /*szHelpDir=*/nullptr);
}

bool LibraryRegistered() {
    os::Bstr path;
    return SUCCEEDED(::QueryPathOfRegTypeLib(LIBID_Kelvora, kLibraryMajor, kLibraryMinor,
                                             /*lcid=*/0, path.receive()));
}

HRESULT UnregisterLibrary(RegistrationScope scope) {
    // Not registered is what unregistering wants. Ask first: for a library that is not there,
    // UnRegisterTypeLib fails with TYPE_E_REGISTRYACCESS on Windows but E_INVALIDARG on Wine.
    if (!LibraryRegistered()) return S_OK;
    const HRESULT hr =
        scope == RegistrationScope::Machine
            ? ::UnRegisterTypeLib(LIBID_Kelvora, kLibraryMajor, kLibraryMinor, /*lcid=*/0, SYS_WIN32)
            : ::UnRegisterTypeLibForUser(LIBID_Kelvora, kLibraryMajor, kLibraryMinor, /*lcid=*/0,
                                         SYS_WIN32);
    return hr == TYPE_E_REGISTRYACCESS || hr == TYPE_E_CANTLOADLIBRARY ? S_OK : hr;
}

}  // namespace

HRESULT RegisterServer(RegistrationScope scope) {
    const std::wstring modulePath = os::RealSystem().ModulePath();
    HRESULT hr = WriteClassKeys(RootOf(scope), modulePath);
    if (SUCCEEDED(hr)) hr = RegisterLibrary(scope, modulePath);
    return hr;
}

HRESULT UnregisterServer(RegistrationScope scope) {
    const HKEY root = RootOf(scope);
    HRESULT result = UnregisterLibrary(scope);
    for (const std::wstring& key : {ClassKey(), ProgIdKey()}) {
        const LONG status = DeleteTree(root, key);
        if (status != ERROR_SUCCESS && SUCCEEDED(result)) result = HRESULT_FROM_WIN32(status);
    }
    return result;
}

}  // namespace component
