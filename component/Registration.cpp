#include "component/Registration.h"

#include "component/ComPtr.h"
#include "component/TypeLibrary.h"
#include "component/morvaneCom_h.h"
#include "component/morvaneRunner_h.h"
#include "os/System.h"

#include <oleauto.h>
#include <sddl.h>

#include <memory>
#include <string>
#include <vector>

// mingw-w64's oleauto.h does not declare these; oleaut32 exports them.
extern "C" {
HRESULT WINAPI RegisterTypeLibForUser(ITypeLib* ptlib, OLECHAR* szFullPath, OLECHAR* szHelpDir);
HRESULT WINAPI UnRegisterTypeLibForUser(REFGUID libID, WORD wMajorVerNum, WORD wMinorVerNum,
                                        LCID lcid, SYSKIND syskind);
}

// Registry views. COM activates this 32-bit server for 64-bit clients too, but a 64-bit client
// reads the 64-bit view of the registry, and a 32-bit RegisterTypeLib writes the library's win32
// entry only, with the interface keys in the 32-bit view. Microsoft's "Registry Keys Affected by
// WOW64" lists, from Windows 7 on, HKLM\Software\Classes and HKCU\Software\Classes alike as
// shared except CLSID, Interface (and a few media keys), which are redirected: TypeLib and ProgIDs
// are shared, in the per-user registration too (Wine keeps one HKCU classes key for both views).
// The type-library marshaller of a 64-bit client needs the Interface\{IID} keys (ProxyStubClsid32
// and TypeLib, "Registering Interfaces") in its own view and the library's path under
// TypeLib\{LIBID}\version\lcid\win64 ("Registering a Type Library"; platform win64).
// So the library and interface keys are written in both views (KEY_WOW64_32KEY and
// KEY_WOW64_64KEY, "Accessing an Alternate Registry View": on 32-bit Windows both flags are
// ignored), with both platform entries. The class keys stay in the 32-bit view, where COM looks
// for a 32-bit local server whatever the client's bitness. Keys that are shared are simply
// written twice.

namespace component {

namespace {

// ---- What each class and its type library register ---------------------------------------
// A further class with a type library of its own is one more entry in Classes().

// The proxy/stub of automation interfaces: the type-library marshaller (PSOAInterface); of a
// pure dispinterface (an events interface), IDispatch's own (PSDispatch), as RegisterTypeLib
// writes them ("Registering a Type Library", "Interface key").
constexpr wchar_t kTypeLibraryMarshaller[] = L"{00020424-0000-0000-C000-000000000046}";
constexpr wchar_t kDispatchMarshaller[] = L"{00020420-0000-0000-C000-000000000046}";

struct InterfaceEntry {
    const IID& iid;
    const wchar_t* name;
    const wchar_t* proxyStub = kTypeLibraryMarshaller;
};

// The version of a library is the one its IDL gives it, read from the library the executable
// carries: a newer build may register another version of the same library beside it.
struct LibraryEntry {
    const GUID& libraryId;
    const wchar_t* name;
    int resource;  // the TYPELIB resource of the executable that holds it
    std::vector<InterfaceEntry> interfaces;  // those marshalled by the type-library marshaller
};

struct ClassEntry {
    const CLSID& classId;
    const wchar_t* name;
    const wchar_t* progId;
    LibraryEntry library;
};

const std::vector<ClassEntry>& Classes() {
    static const std::vector<ClassEntry> classes = {
        {CLSID_morvaneCom, L"morvaneCom", L"Kelvora.morvaneCom",
         {LIBID_Kelvora, L"Kelvora", 1, {{IID__morvaneCom, L"_morvaneCom"}}}},
        {CLSID_morvaneRunner, L"morvaneRunner", L"Kelvora.morvaneRunner",
         {LIBID_KelvoraRunner, L"KelvoraRunner", 2,
          {{IID__morvaneRunner, L"_morvaneRunner"},
           {IID__RunResult, L"_RunResult"},
           {IID__RunnerProcess, L"_RunnerProcess"},
           {IID__morvaneRunner2, L"_morvaneRunner2"},
           {IID__RunResult2, L"_RunResult2"},
           {IID__RunnerProcess2, L"_RunnerProcess2"},
           {IID__morvaneRunner3, L"_morvaneRunner3"},
           {IID__RunnerProcess3, L"_RunnerProcess3"},
           {DIID__RunnerProcessEvents, L"_RunnerProcessEvents", kDispatchMarshaller}}}},
    };
    return classes;
}

// ---- The server's AppID ---------------------------------------------------------------------
// Without an AppID COM checks the machine's DefaultLaunchPermission, which lets administrators,
// SYSTEM and interactive users launch a server: a scheduled task that runs whether its user is
// logged on or not (batch logon), a service or a job agent gets E_ACCESSDENIED from activation.
// One AppID serves the executable and both classes ("AppID Key": a class names it in its AppID
// value; the executable's name maps to it), with a LaunchPermission of its own.
constexpr wchar_t kAppId[] = L"{610BE411-5803-4B9A-8893-63C7921236CF}";
constexpr wchar_t kAppName[] = L"morvaneCom";
// The executable's name, fixed rather than taken from the running file: COM looks the mapping up
// by name machine-wide, and a renamed copy must not take over another program's.
constexpr wchar_t kExecutableName[] = L"morvaneCom.exe";
// Local launch and local activation, COM_RIGHTS_EXECUTE | COM_RIGHTS_EXECUTE_LOCAL |
// COM_RIGHTS_ACTIVATE_LOCAL = 0xB in every entry ("Access Control Lists for COM": EXECUTE always,
// one format throughout), for SYSTEM, Administrators and Authenticated Users; nothing remote,
// nothing for Everyone or anonymous callers; owned by Administrators. No RunAs: the server runs
// as whoever launched it, so launching it gains nobody a right. No AccessPermission: COM's
// default lets the server's own user (the launcher) and SYSTEM call it ("DefaultAccessPermission",
// "COM Security Defaults"), which is what an unattended client that launched it needs.
constexpr wchar_t kLaunchPermission[] = L"O:BAG:BAD:(A;;0xb;;;SY)(A;;0xb;;;BA)(A;;0xb;;;AU)";
constexpr REGSAM kBothViews[] = {KEY_WOW64_32KEY, KEY_WOW64_64KEY};
constexpr REGSAM kDefaultView = 0;

// ---- Registry access, one view at a time ----------------------------------------------------
// The view flag goes with every call that opens, creates or deletes a key: a handle does not
// carry its view over to the keys opened through it.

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

struct RegistryValue {
    std::wstring key;   // below Software\Classes
    std::wstring name;  // empty: the key's default value
    std::wstring data;  // a string (REG_SZ), unless there are bytes
    std::vector<BYTE> bytes = {};  // REG_BINARY when not empty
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

LONG SetValue(HKEY root, REGSAM view, const RegistryValue& value) {
    RegKey key;
    const LONG status = ::RegCreateKeyExW(root, ClassesPath(value.key).c_str(), /*Reserved=*/0,
                                          /*lpClass=*/nullptr, REG_OPTION_NON_VOLATILE,
                                          KEY_SET_VALUE | view, /*lpSecurityAttributes=*/nullptr,
                                          key.receive(), /*lpdwDisposition=*/nullptr);
    if (status != ERROR_SUCCESS) return status;
    const wchar_t* name = value.name.empty() ? nullptr : value.name.c_str();
    if (!value.bytes.empty()) {
        return ::RegSetValueExW(key.get(), name, /*Reserved=*/0, REG_BINARY, value.bytes.data(),
                                static_cast<DWORD>(value.bytes.size()));
    }
    const DWORD bytes = static_cast<DWORD>((value.data.size() + 1) * sizeof(wchar_t));
    return ::RegSetValueExW(key.get(), name, /*Reserved=*/0, REG_SZ,
                            reinterpret_cast<const BYTE*>(value.data.c_str()), bytes);
}

HRESULT SetValues(HKEY root, REGSAM view, const std::vector<RegistryValue>& values) {
    for (const RegistryValue& value : values) {
        const LONG status = SetValue(root, view, value);
        if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    }
    return S_OK;
}

// A string value of a key below Software\Classes, in one view; empty when there is none.
std::wstring StringValue(HKEY root, REGSAM view, const std::wstring& subKey, const wchar_t* name) {
    RegKey key;
    if (::RegOpenKeyExW(root, ClassesPath(subKey).c_str(), /*ulOptions=*/0, KEY_QUERY_VALUE | view,
                        key.receive()) != ERROR_SUCCESS) {
        return {};
    }
    wchar_t text[256] = {};  // the values read here are GUIDs and versions
    DWORD bytes = sizeof(text);
    if (::RegGetValueW(key.get(), /*lpSubKey=*/nullptr, name, RRF_RT_REG_SZ, /*pdwType=*/nullptr,
                       text, &bytes) != ERROR_SUCCESS) {
        return {};
    }
    return text;
}

bool KeyExists(HKEY root, REGSAM view, const std::wstring& subKey) {
    RegKey key;
    return ::RegOpenKeyExW(root, ClassesPath(subKey).c_str(), /*ulOptions=*/0,
                           KEY_QUERY_VALUE | view, key.receive()) == ERROR_SUCCESS;
}

bool SameText(const std::wstring& left, const std::wstring& right) {
    return ::CompareStringOrdinal(left.c_str(), static_cast<int>(left.size()), right.c_str(),
                                  static_cast<int>(right.size()), /*bIgnoreCase=*/TRUE) == CSTR_EQUAL;
}

// The key below Software\Classes and all it holds, in one view; a missing key is no error.
LONG DeleteTree(HKEY root, REGSAM view, const std::wstring& subKey) {
    const std::wstring path = ClassesPath(subKey);
    std::vector<std::wstring> children;
    {
        RegKey key;
        LONG status = ::RegOpenKeyExW(root, path.c_str(), /*ulOptions=*/0,
                                      KEY_ENUMERATE_SUB_KEYS | view, key.receive());
        if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
        if (status != ERROR_SUCCESS) return status;
        wchar_t name[256];  // the longest key name the registry allows is 255 characters
        for (DWORD index = 0;; ++index) {
            DWORD length = static_cast<DWORD>(std::size(name));
            status = ::RegEnumKeyExW(key.get(), index, name, &length, /*lpReserved=*/nullptr,
                                     /*lpClass=*/nullptr, /*lpcchClass=*/nullptr,
                                     /*lpftLastWriteTime=*/nullptr);
            if (status != ERROR_SUCCESS) break;
            children.emplace_back(name, length);
        }
    }
    for (const std::wstring& child : children) {
        const LONG status = DeleteTree(root, view, subKey + L"\\" + child);
        if (status != ERROR_SUCCESS) return status;
    }
    const LONG status = ::RegDeleteKeyExW(root, path.c_str(), view, /*Reserved=*/0);
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

// A parent key that may hold other versions' keys: removed only when nothing is left in it.
void DeleteIfEmpty(HKEY root, REGSAM view, const std::wstring& subKey) {
    ::RegDeleteKeyExW(root, ClassesPath(subKey).c_str(), view, /*Reserved=*/0);
}

// ---- The keys of one class ------------------------------------------------------------------

std::wstring ClassKey(const ClassEntry& entry) { return L"CLSID\\" + GuidText(entry.classId); }
std::wstring LibraryKey(const LibraryEntry& library) { return L"TypeLib\\" + GuidText(library.libraryId); }
std::wstring InterfaceKey(const InterfaceEntry& entry) { return L"Interface\\" + GuidText(entry.iid); }

struct LibraryVersion {
    WORD major = 0;
    WORD minor = 0;
};

std::wstring VersionText(const LibraryVersion& version) {
    wchar_t text[16] = {};
    // Hexadecimal, as RegisterTypeLib writes versions.
    ::wsprintfW(text, L"%x.%x", version.major, version.minor);
    return text;
}

std::wstring VersionKey(const LibraryEntry& library, const LibraryVersion& version) {
    return LibraryKey(library) + L"\\" + VersionText(version);
}

std::wstring LibraryPath(const LibraryEntry& library, const std::wstring& modulePath) {
    return TypeLibraryPath(modulePath, library.resource);
}

std::wstring DirectoryOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L'\\');
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::vector<RegistryValue> ClassValues(RegistrationScope scope, const ClassEntry& entry,
                                       const std::wstring& modulePath) {
    const std::wstring classKey = ClassKey(entry);
    std::vector<RegistryValue> values = {
        {classKey, L"", entry.name},
        // Quoted: an unquoted path with spaces lets a program earlier on that path be started.
        {classKey + L"\\LocalServer32", L"", L"\"" + modulePath + L"\""},
        {classKey + L"\\ProgID", L"", entry.progId},
        {classKey + L"\\TypeLib", L"", GuidText(entry.library.libraryId)},
        {entry.progId, L"", entry.name},
        {std::wstring(entry.progId) + L"\\CLSID", L"", GuidText(entry.classId)},
    };
    // Only the machine-wide registration has an AppID (see AppIdValues).
    if (scope == RegistrationScope::Machine) values.push_back({classKey, L"AppID", kAppId});
    return values;
}

// ---- The AppID's keys -----------------------------------------------------------------------

std::wstring AppIdKey() { return std::wstring(L"AppID\\") + kAppId; }
std::wstring ExecutableKey() { return std::wstring(L"AppID\\") + kExecutableName; }

struct LocalMemoryDeleter {
    void operator()(void* memory) const { ::LocalFree(memory); }
};

// The launch permission as the self-relative security descriptor that LaunchPermission holds.
HRESULT LaunchPermissionBytes(std::vector<BYTE>& bytes) {
    PSECURITY_DESCRIPTOR converted = nullptr;
    ULONG size = 0;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            kLaunchPermission, SDDL_REVISION_1, &converted, &size)) {
        return HRESULT_FROM_WIN32(::GetLastError());
    }
    const std::unique_ptr<void, LocalMemoryDeleter> descriptor(converted);
    const BYTE* first = static_cast<const BYTE*>(descriptor.get());
    bytes.assign(first, first + size);
    return S_OK;
}

// The AppID and the executable's mapping to it. Machine-wide only: COM reads an AppID from
// HKEY_LOCAL_MACHINE\SOFTWARE\Classes\AppID alone ("RunAs": as of Windows Server 2003 that key is
// not interchangeable with HKEY_CLASSES_ROOT\AppID), so a per-user one would never be read.
std::vector<RegistryValue> AppIdValues(std::vector<BYTE> launchPermission) {
    return {
        {AppIdKey(), L"", kAppName},
        {AppIdKey(), L"LaunchPermission", L"", std::move(launchPermission)},
        {ExecutableKey(), L"AppID", kAppId},
    };
}

// AppID is shared between the registry views from Windows 7 on (its Wow6432Node is a link to it)
// and was redirected, with reflection, before ("Registry Keys Affected by WOW64"): the keys go
// into the 64-bit view, where 64-bit COM's activation reads them, and into the 32-bit one.
HRESULT RegisterAppId() {
    std::vector<BYTE> launchPermission;
    HRESULT hr = LaunchPermissionBytes(launchPermission);
    for (const REGSAM view : kBothViews) {
        if (SUCCEEDED(hr)) hr = SetValues(HKEY_LOCAL_MACHINE, view, AppIdValues(launchPermission));
    }
    return hr;
}

HRESULT UnregisterAppId() {
    HRESULT result = S_OK;
    const auto remove = [&](REGSAM view, const std::wstring& key) {
        const LONG status = DeleteTree(HKEY_LOCAL_MACHINE, view, key);
        if (status != ERROR_SUCCESS && SUCCEEDED(result)) result = HRESULT_FROM_WIN32(status);
    };
    for (const REGSAM view : kBothViews) {
        remove(view, AppIdKey());
        // The executable's name may have been mapped to another AppID since: that is not ours.
        if (SameText(StringValue(HKEY_LOCAL_MACHINE, view, ExecutableKey(), L"AppID"), kAppId)) {
            remove(view, ExecutableKey());
        }
    }
    return result;
}

// The library for both platforms and its interfaces, as a client of either bitness reads them.
std::vector<RegistryValue> LibraryValues(const LibraryEntry& library, const LibraryVersion& version,
                                         const std::wstring& modulePath) {
    const std::wstring versionKey = VersionKey(library, version);
    const std::wstring path = LibraryPath(library, modulePath);
    const std::wstring lcidKey = versionKey + L"\\0";  // locale 0: language-neutral
    std::vector<RegistryValue> values = {
        {versionKey, L"", library.name},
        {versionKey + L"\\FLAGS", L"", L"0"},
        {versionKey + L"\\HELPDIR", L"", DirectoryOf(modulePath)},
        {lcidKey + L"\\win32", L"", path},
        {lcidKey + L"\\win64", L"", path},
    };
    for (const InterfaceEntry& entry : library.interfaces) {
        const std::wstring interfaceKey = InterfaceKey(entry);
        values.push_back({interfaceKey, L"", entry.name});
        values.push_back({interfaceKey + L"\\ProxyStubClsid32", L"", entry.proxyStub});
        values.push_back({interfaceKey + L"\\TypeLib", L"", GuidText(library.libraryId)});
        values.push_back({interfaceKey + L"\\TypeLib", L"Version", VersionText(version)});
    }
    return values;
}

// ---- The platform's own registration of a library -------------------------------------------

// Owns the attributes GetLibAttr hands out.
class LibraryAttributes {
public:
    explicit LibraryAttributes(ITypeLib& library) : library_(library) {}
    LibraryAttributes(const LibraryAttributes&) = delete;
    LibraryAttributes& operator=(const LibraryAttributes&) = delete;
    ~LibraryAttributes() {
        if (attributes_) library_.ReleaseTLibAttr(attributes_);
    }
    TLIBATTR** receive() { return &attributes_; }
    const TLIBATTR* operator->() const { return attributes_; }

private:
    ITypeLib& library_;
    TLIBATTR* attributes_ = nullptr;
};

// The library the executable carries, and its version.
HRESULT LoadOwnLibrary(const LibraryEntry& library, const std::wstring& modulePath,
                       ComPtr<ITypeLib>& loaded, LibraryVersion& version) {
    HRESULT hr = ::LoadTypeLibEx(LibraryPath(library, modulePath).c_str(), REGKIND_NONE,
                                 loaded.receive());
    if (FAILED(hr)) return hr;
    LibraryAttributes attributes(*loaded.get());
    hr = loaded->GetLibAttr(attributes.receive());
    if (FAILED(hr)) return hr;
    version = {attributes->wMajorVerNum, attributes->wMinorVerNum};
    return S_OK;
}

HRESULT RegisterLibrary(RegistrationScope scope, ITypeLib& loaded, const LibraryEntry& library,
                        const std::wstring& modulePath) {
    std::wstring path = LibraryPath(library, modulePath);
    return scope == RegistrationScope::Machine
               ? ::RegisterTypeLib(&loaded, path.data(), /*szHelpDir=*/nullptr)
               : ::RegisterTypeLibForUser(&loaded, path.data(), /*szHelpDir=*/nullptr);
}

HRESULT UnregisterLibrary(RegistrationScope scope, const LibraryEntry& library,
                          const LibraryVersion& version) {
    // Not registered is what unregistering wants. Look for this very version's key:
    // QueryPathOfRegTypeLib, asked for a version that is not registered, answers with another
    // minor version of the library if there is one, and for a version that is not there
    // UnRegisterTypeLib fails with TYPE_E_REGISTRYACCESS on Windows but E_INVALIDARG on Wine.
    if (!KeyExists(RootOf(scope), kDefaultView, VersionKey(library, version))) return S_OK;
    const HRESULT hr =
        scope == RegistrationScope::Machine
            ? ::UnRegisterTypeLib(library.libraryId, version.major, version.minor, /*lcid=*/0,
                                  SYS_WIN32)
            : ::UnRegisterTypeLibForUser(library.libraryId, version.major, version.minor,
                                         /*lcid=*/0, SYS_WIN32);
    return hr == TYPE_E_REGISTRYACCESS || hr == TYPE_E_CANTLOADLIBRARY ? S_OK : hr;
}

// An interface's key belongs to the registration whose library and version it names: a newer
// build that registered another version of the library last has made it its own. A key that
// names no library is what is left of ours.
bool InterfaceKeyIsOurs(HKEY root, REGSAM view, const InterfaceEntry& entry,
                        const LibraryEntry& library, const LibraryVersion& version) {
    const std::wstring typeLibKey = InterfaceKey(entry) + L"\\TypeLib";
    const std::wstring named = StringValue(root, view, typeLibKey, /*name=*/nullptr);
    if (!named.empty() && !SameText(named, GuidText(library.libraryId))) return false;
    const std::wstring namedVersion = StringValue(root, view, typeLibKey, L"Version");
    return namedVersion.empty() || SameText(namedVersion, VersionText(version));
}

// ---- One class, both ways -------------------------------------------------------------------

HRESULT RegisterOneClass(RegistrationScope scope, const ClassEntry& entry, const std::wstring& modulePath) {
    const HKEY root = RootOf(scope);
    ComPtr<ITypeLib> loaded;
    LibraryVersion version;
    HRESULT hr = LoadOwnLibrary(entry.library, modulePath, loaded, version);
    if (SUCCEEDED(hr)) hr = SetValues(root, kDefaultView, ClassValues(scope, entry, modulePath));
    if (SUCCEEDED(hr)) hr = RegisterLibrary(scope, *loaded.get(), entry.library, modulePath);
    for (const REGSAM view : kBothViews) {
        if (SUCCEEDED(hr)) hr = SetValues(root, view, LibraryValues(entry.library, version, modulePath));
    }
    return hr;
}

// Takes away this version's registration of the class and its library, and nothing of another
// version's (a newer build's) registration of the same library.
HRESULT UnregisterOneClass(RegistrationScope scope, const ClassEntry& entry,
                           const std::wstring& modulePath) {
    const HKEY root = RootOf(scope);
    ComPtr<ITypeLib> loaded;
    LibraryVersion version;
    HRESULT result = LoadOwnLibrary(entry.library, modulePath, loaded, version);
    if (FAILED(result)) return result;
    const auto remove = [&](REGSAM view, const std::wstring& key) {
        const LONG status = DeleteTree(root, view, key);
        if (status != ERROR_SUCCESS && SUCCEEDED(result)) result = HRESULT_FROM_WIN32(status);
    };
    // The platform's unregistration takes every interface of the library, whatever version its
    // key names (so Wine's does): it runs only while no interface key is another's.
    bool othersInterfaces = false;
    for (const REGSAM view : kBothViews) {
        for (const InterfaceEntry& interfaceEntry : entry.library.interfaces) {
            if (!InterfaceKeyIsOurs(root, view, interfaceEntry, entry.library, version)) {
                othersInterfaces = true;
            }
        }
    }
    if (!othersInterfaces) result = UnregisterLibrary(scope, entry.library, version);
    // What the platform's unregistration left, in either view.
    for (const REGSAM view : kBothViews) {
        for (const InterfaceEntry& interfaceEntry : entry.library.interfaces) {
            if (InterfaceKeyIsOurs(root, view, interfaceEntry, entry.library, version)) {
                remove(view, InterfaceKey(interfaceEntry));
            }
        }
        remove(view, VersionKey(entry.library, version));
        DeleteIfEmpty(root, view, LibraryKey(entry.library));
    }
    remove(kDefaultView, ClassKey(entry));
    remove(kDefaultView, entry.progId);
    return result;
}

}  // namespace

HRESULT RegisterServer(RegistrationScope scope) {
    const std::wstring modulePath = os::RealSystem().ModulePath();
    if (scope == RegistrationScope::Machine) {
        const HRESULT hr = RegisterAppId();
        if (FAILED(hr)) return hr;
    }
    for (const ClassEntry& entry : Classes()) {
        const HRESULT hr = RegisterOneClass(scope, entry, modulePath);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT UnregisterServer(RegistrationScope scope) {
    const std::wstring modulePath = os::RealSystem().ModulePath();
    HRESULT result = S_OK;
    for (const ClassEntry& entry : Classes()) {
        const HRESULT hr = UnregisterOneClass(scope, entry, modulePath);
        if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
    if (scope == RegistrationScope::Machine) {
        const HRESULT hr = UnregisterAppId();
        if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
    return result;
}

}  // namespace component
