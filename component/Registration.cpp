#include "component/Registration.h"

#include "component/ComPtr.h"
#include "component/morvaneCom_h.h"
#include "component/morvaneRunner_h.h"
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

constexpr WORD kLibraryMajor = 1;
constexpr WORD kLibraryMinor = 0;

// The server's type libraries: the executable's TYPELIB resources 1 and 2, both version 1.0.
struct LibraryDescription {
    const GUID& id;
    const wchar_t* resource;  // appended to the executable's path: "" is the first resource
};
const LibraryDescription kLibraries[] = {
    {LIBID_Kelvora, L""},
    {LIBID_KelvoraRunner, L"\\2"},
};

// The creatable classes the server serves.
struct ClassDescription {
    const CLSID& id;
    const wchar_t* progId;
    const wchar_t* name;
    const GUID& library;
};
const ClassDescription kClasses[] = {
    {CLSID_morvaneCom, L"Kelvora.morvaneCom", L"morvaneCom", LIBID_Kelvora},
    {CLSID_morvaneRunner, L"Kelvora.morvaneRunner", L"morvaneRunner", LIBID_KelvoraRunner},
};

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

std::wstring ClassKey(const ClassDescription& described) {
    return ClassesPath(L"CLSID\\" + GuidText(described.id));
}
std::wstring ProgIdKey(const ClassDescription& described) {
    return ClassesPath(described.progId);
}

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

HRESULT WriteClassKeys(HKEY root, const std::wstring& modulePath,
                       const ClassDescription& described) {
    const std::wstring classKey = ClassKey(described);
    const std::wstring progIdKey = ProgIdKey(described);
    const std::wstring entries[][2] = {
        {classKey, described.name},
        // Quoted: an unquoted path with spaces lets a program earlier on that path be started.
        {classKey + L"\\LocalServer32", L"\"" + modulePath + L"\""},
        {classKey + L"\\ProgID", described.progId},
        {classKey + L"\\TypeLib", GuidText(described.library)},
        {progIdKey, described.name},
        {progIdKey + L"\\CLSID", GuidText(described.id)},
    };
    for (const auto& entry : entries) {
        const LONG status = SetDefaultValue(root, entry[0], entry[1]);
        if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    }
    return S_OK;
}

HRESULT RegisterLibrary(RegistrationScope scope, const std::wstring& modulePath,
                        const LibraryDescription& described) {
    // Registered with its resource index, so that loading it by its registration finds it
    // ("LoadTypeLib function (oleauto.h)": an index appended to the path names the resource).
    std::wstring path = modulePath + described.resource;
    ComPtr<ITypeLib> library;
    HRESULT hr = ::LoadTypeLibEx(path.c_str(), REGKIND_NONE, library.receive());
    if (FAILED(hr)) return hr;
    return scope == RegistrationScope::Machine
               ? ::RegisterTypeLib(library.get(), path.data(), /*szHelpDir=*/nullptr)
               : ::RegisterTypeLibForUser(library.get(), path.data(), /*szHelpDir=*/nullptr);
}

bool LibraryRegistered(REFGUID libraryId) {
    os::Bstr path;
    return SUCCEEDED(::QueryPathOfRegTypeLib(libraryId, kLibraryMajor, kLibraryMinor,
                                             /*lcid=*/0, path.receive()));
}

HRESULT UnregisterLibrary(RegistrationScope scope, REFGUID libraryId) {
    // Not registered is what unregistering wants. Ask first: for a library that is not there,
    // UnRegisterTypeLib fails with TYPE_E_REGISTRYACCESS on Windows but E_INVALIDARG on Wine.
    if (!LibraryRegistered(libraryId)) return S_OK;
    const HRESULT hr =
        scope == RegistrationScope::Machine
            ? ::UnRegisterTypeLib(libraryId, kLibraryMajor, kLibraryMinor, /*lcid=*/0, SYS_WIN32)
            : ::UnRegisterTypeLibForUser(libraryId, kLibraryMajor, kLibraryMinor, /*lcid=*/0,
                                         SYS_WIN32);
    return hr == TYPE_E_REGISTRYACCESS || hr == TYPE_E_CANTLOADLIBRARY ? S_OK : hr;
}

}  // namespace

HRESULT RegisterServer(RegistrationScope scope) {
    const std::wstring modulePath = os::RealSystem().ModulePath();
    HRESULT hr = S_OK;
    for (const ClassDescription& described : kClasses) {
        if (SUCCEEDED(hr)) hr = WriteClassKeys(RootOf(scope), modulePath, described);
    }
    for (const LibraryDescription& described : kLibraries) {
        if (SUCCEEDED(hr)) hr = RegisterLibrary(scope, modulePath, described);
    }
    return hr;
}

HRESULT UnregisterServer(RegistrationScope scope) {
    const HKEY root = RootOf(scope);
    HRESULT result = S_OK;
    for (const LibraryDescription& described : kLibraries) {
        const HRESULT hr = UnregisterLibrary(scope, described.id);
        if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
    for (const ClassDescription& described : kClasses) {
        for (const std::wstring& key : {ClassKey(described), ProgIdKey(described)}) {
            const LONG status = DeleteTree(root, key);
            if (status != ERROR_SUCCESS && SUCCEEDED(result)) result = HRESULT_FROM_WIN32(status);
        }
    }
    return result;
}

}  // namespace component
