// typelib_check WINDOWS_PATH_OF_morvaneCom.exe WINDOWS_PATH_OF_LISTING
// typelib_check --list WINDOWS_PATH_OF_morvaneCom.exe
// Reads the server's executable the way its clients and the shell do: the embedded type libraries
// through LoadTypeLibEx (without registering them), the first one also against its fixed listing
// (--list prints what that file holds), the version block, the TYPELIB resource, the
// application manifest and the image header. Prints one line per failed check; exits with 0 when
// every check passed, 1 when any failed and 2 for a wrong command line.

#include "component/ComPtr.h"
#include "os/Bstr.h"
#include "os/Handle.h"

#include <windows.h>
#include <oleauto.h>
#include <winver.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using component::ComPtr;
using os::Bstr;

namespace {

// --- Reporting ---------------------------------------------------------------------------

int gFailures = 0;

void Fail(const std::string& what) {
    ++gFailures;
    std::printf("FAILED: %s\n", what.c_str());
}

std::string Narrow(std::wstring_view text) {
    std::string result;
    for (wchar_t c : text) result += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    return result;
}

std::string Hex(unsigned long value) {
    std::ostringstream text;
    text << "0x" << std::hex << std::uppercase << value;
    return text.str();
}

std::string Show(unsigned long value) { return std::to_string(value); }
std::string Show(int value) { return std::to_string(value); }
std::string Show(unsigned value) { return std::to_string(value); }
std::string Show(short value) { return std::to_string(value); }
std::string Show(unsigned short value) { return std::to_string(value); }
std::string Show(std::wstring_view value) { return "\"" + Narrow(value) + "\""; }
std::string Show(const std::wstring& value) { return Show(std::wstring_view(value)); }

template <typename T>
bool ExpectEqual(const T& actual, const T& expected, const std::string& what) {
    if (actual == expected) return true;
    Fail(what + ": expected " + Show(expected) + ", got " + Show(actual));
    return false;
}

bool ExpectFlags(unsigned long actual, unsigned long expected, const std::string& what) {
    if (actual == expected) return true;
    Fail(what + ": expected " + Hex(expected) + ", got " + Hex(actual));
    return false;
}

std::string VarTypeName(VARTYPE type) {
    switch (type) {
    case VT_I1: return "I1";
    case VT_I2: return "I2";
    case VT_I4: return "I4";
    case VT_UI1: return "UI1";
    case VT_UI2: return "UI2";
    case VT_UI4: return "UI4";
    case VT_INT: return "INT";
    case VT_UINT: return "UINT";
    case VT_BSTR: return "BSTR";
    case VT_BOOL: return "BOOL";
    case VT_HRESULT: return "HRESULT";
    case VT_PTR: return "PTR";
    case VT_R8: return "R8";
    case VT_VARIANT: return "VARIANT";
    case VT_VOID: return "VOID";
    default: return "VT " + std::to_string(type);
    }
}

bool ExpectType(VARTYPE actual, VARTYPE expected, const std::string& what) {
    if (actual == expected) return true;
    Fail(what + ": expected " + VarTypeName(expected) + ", got " + VarTypeName(actual));
    return false;
}

bool ExpectSucceeded(HRESULT hr, const std::string& what) {
    if (SUCCEEDED(hr)) return true;
    Fail(what + " failed with " + Hex(static_cast<unsigned long>(hr)));
    return false;
}

std::wstring GuidText(REFGUID guid) {
    wchar_t text[40] = {};
    ::StringFromGUID2(guid, text, static_cast<int>(std::size(text)));
    return text;
}

void ExpectGuid(REFGUID actual, const wchar_t* expected, const std::string& what) {
    GUID wanted = {};
    if (FAILED(::IIDFromString(expected, &wanted))) {
        Fail(what + ": the expected identifier " + Narrow(expected) + " does not parse");
    } else if (!::IsEqualGUID(actual, wanted)) {
        Fail(what + ": expected " + Narrow(GuidText(wanted)) + ", got " + Narrow(GuidText(actual)));
    }
}

// --- Type information, owned ---------------------------------------------------------------

void ReleaseData(ITypeInfo* info, TYPEATTR* data) { info->ReleaseTypeAttr(data); }
void ReleaseData(ITypeInfo* info, FUNCDESC* data) { info->ReleaseFuncDesc(data); }
void ReleaseData(ITypeInfo* info, VARDESC* data) { info->ReleaseVarDesc(data); }
void ReleaseData(ITypeLib* library, TLIBATTR* data) { library->ReleaseTLibAttr(data); }

// A TYPEATTR, FUNCDESC, VARDESC or TLIBATTR, handed back to its owner when it goes.
template <typename Owner, typename T>
class Described {
public:
    explicit Described(const ComPtr<Owner>& owner) : owner_(owner) {}
    Described(const Described&) = delete;
    Described& operator=(const Described&) = delete;
    ~Described() {
        if (data_) ReleaseData(owner_.get(), data_);
    }
    T** receive() { return &data_; }
    const T* operator->() const { return data_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    ComPtr<Owner> owner_;
    T* data_ = nullptr;
};

using TypeAttr = Described<ITypeInfo, TYPEATTR>;
using FuncDesc = Described<ITypeInfo, FUNCDESC>;
using VarDesc = Described<ITypeInfo, VARDESC>;
using LibAttr = Described<ITypeLib, TLIBATTR>;

struct Documentation {
    Bstr name;
    Bstr doc;
    DWORD helpContext = 0;
    Bstr helpFile;
};

Documentation DocumentationOf(ITypeInfo* info, MEMBERID member) {
    Documentation result;
    info->GetDocumentation(member, result.name.receive(), result.doc.receive(), &result.helpContext,
                           result.helpFile.receive());
    return result;
}

std::vector<std::wstring> NamesOf(ITypeInfo* info, MEMBERID member) {
    BSTR names[16] = {};
    UINT count = 0;
    info->GetNames(member, names, static_cast<UINT>(std::size(names)), &count);
    std::vector<std::wstring> result;
    for (UINT i = 0; i < count; ++i) result.emplace_back(Bstr::Attach(names[i]).view());
    return result;
}

ComPtr<ITypeInfo> ReferencedType(ITypeInfo* info, HREFTYPE reference) {
    ComPtr<ITypeInfo> result;
    info->GetRefTypeInfo(reference, result.receive());
    return result;
}

// --- What the library must say ---------------------------------------------------------------
// The identifiers are fixed for every build: clients and registrations made by earlier builds
// depend on them.

constexpr wchar_t kLibraryId[] = L"{ac05b76d-2d2f-4024-a325-05be5cb3a609}";
constexpr wchar_t kInterfaceId[] = L"{ec12c96d-c7e3-44f2-8a73-eb824606c617}";
constexpr wchar_t kClassId[] = L"{eae35ad3-9949-43cd-97ae-e2ce1af8ac96}";
constexpr wchar_t kStdOle2Id[] = L"{00020430-0000-0000-c000-000000000046}";
constexpr wchar_t kIDispatchId[] = L"{00020400-0000-0000-c000-000000000046}";

struct ExpectedType {
    const wchar_t* name;
    TYPEKIND kind;  // as ITypeLib::GetTypeInfoType reports it: a dual interface is listed by its dispatch side
    const wchar_t* guid;
};

constexpr ExpectedType kTypes[] = {
    {L"_morvaneCom", TKIND_DISPATCH, kInterfaceId},
    {L"morvaneCom", TKIND_COCLASS, kClassId},
    {L"STARTUPINFO", TKIND_RECORD, L"{c038f962-e695-419f-8b48-1f310b4f7795}"},
    {L"PROCESS_INFORMATION", TKIND_RECORD, L"{a8f44e35-6b08-43a1-b281-02692608cfc3}"},
    {L"SECURITY_ATTRIBUTES", TKIND_RECORD, L"{f53b4dc7-4527-4497-8d3b-35a41e98b4cc}"},
    {L"OVERLAPPED", TKIND_RECORD, L"{7ec7a23a-e1b7-43c0-bc3e-695385d4ac0b}"},
};

constexpr WORD kInterfaceFlags = TYPEFLAG_FHIDDEN | TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE |
                                 TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;

struct ExpectedParam {
    const wchar_t* name;
    VARTYPE type;
};

struct ExpectedMethod {
    const wchar_t* name;
    MEMBERID id;
    int slot;  // in the vtable: 0-2 IUnknown, 3-6 IDispatch
    std::vector<ExpectedParam> inputs;
    VARTYPE result;  // delivered through a final, unnamed [out, retval] pointer
};

const std::vector<ExpectedMethod> kMethods = {
    {L"RunCmd", 0x60030001, 7, {{L"strCmdLine", VT_BSTR}, {L"wShowWindow", VT_I4}, {L"bWait", VT_BOOL}}, VT_BOOL},
    {L"RunCmd2", 0x60030002, 8, {{L"strCmdLine", VT_BSTR}, {L"wShowWindow", VT_I4}}, VT_BSTR},
    {L"morvane", 0x60030003, 9, {{L"strCmdLine", VT_BSTR}}, VT_BSTR},
};
constexpr int kVtableSlots = 10;

struct ExpectedField {
    const wchar_t* name;
    VARTYPE type;
    ULONG offset;
};

struct ExpectedRecord {
    const wchar_t* name;
    ULONG size;
    std::vector<ExpectedField> fields;
};

// Offsets come from the Windows declarations: the library describes those very records.
#define FIELD(record, member, name, type) {name, type, offsetof(record, member)}
const std::vector<ExpectedRecord> kRecords = {
    {L"STARTUPINFO", 68, {
        FIELD(STARTUPINFOA, cb, L"cb", VT_I4),
        FIELD(STARTUPINFOA, lpReserved, L"lpReserved", VT_BSTR),
        FIELD(STARTUPINFOA, lpDesktop, L"lpDesktop", VT_BSTR),
        FIELD(STARTUPINFOA, lpTitle, L"lpTitle", VT_BSTR),
        FIELD(STARTUPINFOA, dwX, L"dwX", VT_I4),
        FIELD(STARTUPINFOA, dwY, L"dwY", VT_I4),
        FIELD(STARTUPINFOA, dwXSize, L"dwXSize", VT_I4),
        FIELD(STARTUPINFOA, dwYSize, L"dwYSize", VT_I4),
        FIELD(STARTUPINFOA, dwXCountChars, L"dwXCountChars", VT_I4),
        FIELD(STARTUPINFOA, dwYCountChars, L"dwYCountChars", VT_I4),
        FIELD(STARTUPINFOA, dwFillAttribute, L"dwFillAttribute", VT_I4),
        FIELD(STARTUPINFOA, dwFlags, L"dwFlags", VT_I4),
        FIELD(STARTUPINFOA, wShowWindow, L"wShowWindow", VT_I2),
        FIELD(STARTUPINFOA, cbReserved2, L"cbReserved2", VT_I2),
        FIELD(STARTUPINFOA, lpReserved2, L"lpReserved2", VT_I4),
        FIELD(STARTUPINFOA, hStdInput, L"hStdInput", VT_I4),
        FIELD(STARTUPINFOA, hStdOutput, L"hStdOutput", VT_I4),
        FIELD(STARTUPINFOA, hStdError, L"hStdError", VT_I4)}},
    {L"PROCESS_INFORMATION", 16, {
        FIELD(PROCESS_INFORMATION, hProcess, L"hProcess", VT_I4),
        FIELD(PROCESS_INFORMATION, hThread, L"hThread", VT_I4),
        FIELD(PROCESS_INFORMATION, dwProcessId, L"dwProcessID", VT_I4),
        FIELD(PROCESS_INFORMATION, dwThreadId, L"dwThreadID", VT_I4)}},
    {L"SECURITY_ATTRIBUTES", 12, {
        FIELD(SECURITY_ATTRIBUTES, nLength, L"nLength", VT_I4),
        FIELD(SECURITY_ATTRIBUTES, lpSecurityDescriptor, L"lpSecurityDescriptor", VT_I4),
        FIELD(SECURITY_ATTRIBUTES, bInheritHandle, L"bInheritHandle", VT_I4)}},
    {L"OVERLAPPED", 20, {
        FIELD(OVERLAPPED, Internal, L"Internal", VT_I4),
        FIELD(OVERLAPPED, InternalHigh, L"InternalHigh", VT_I4),
        FIELD(OVERLAPPED, Offset, L"offset", VT_I4),
        FIELD(OVERLAPPED, OffsetHigh, L"OffsetHigh", VT_I4),
        FIELD(OVERLAPPED, hEvent, L"hEvent", VT_I4)}},
};
#undef FIELD
static_assert(sizeof(STARTUPINFOA) == 68 && sizeof(PROCESS_INFORMATION) == 16 &&
                  sizeof(SECURITY_ATTRIBUTES) == 12 && sizeof(OVERLAPPED) == 20,
              "a 32-bit build");

// --- The library as a whole ------------------------------------------------------------------

void CheckLibrary(const ComPtr<ITypeLib>& library) {
    LibAttr attr(library);
    if (!ExpectSucceeded(library->GetLibAttr(attr.receive()), "ITypeLib::GetLibAttr")) return;
    ExpectGuid(attr->guid, kLibraryId, "library identifier");
    ExpectEqual<unsigned long>(attr->lcid, 0, "library locale");
    ExpectEqual<int>(attr->syskind, SYS_WIN32, "library system kind");
    ExpectEqual<unsigned short>(attr->wMajorVerNum, 1, "library major version");
    ExpectEqual<unsigned short>(attr->wMinorVerNum, 0, "library minor version");
    // FHASDISKIMAGE only says the library was loaded from a stored image; the loader adds it.
    ExpectFlags(attr->wLibFlags & ~LIBFLAG_FHASDISKIMAGE, 0, "library flags");

    Bstr name, doc, helpFile;
    DWORD helpContext = 0;
    library->GetDocumentation(-1, name.receive(), doc.receive(), &helpContext, helpFile.receive());
    ExpectEqual(std::wstring(name.view()), std::wstring(L"Kelvora"), "library name");
    ExpectEqual(std::wstring(doc.view()), std::wstring(), "library help string");
    ExpectEqual(std::wstring(helpFile.view()), std::wstring(), "library help file");
    ExpectEqual<unsigned long>(helpContext, 0, "library help context");
}

// Name, kind, identifier, version and (absent) help string of each type, in order.
void CheckTypeList(const ComPtr<ITypeLib>& library) {
    const UINT count = library->GetTypeInfoCount();
    ExpectEqual<unsigned>(count, std::size(kTypes), "number of types in the library");
    for (UINT index = 0; index < count && index < std::size(kTypes); ++index) {
        const ExpectedType& expected = kTypes[index];
        const std::string what = "type " + std::to_string(index);
        ComPtr<ITypeInfo> info;
        if (!ExpectSucceeded(library->GetTypeInfo(index, info.receive()), what + " GetTypeInfo")) continue;
        const Documentation doc = DocumentationOf(info.get(), MEMBERID_NIL);
        if (!ExpectEqual(std::wstring(doc.name.view()), std::wstring(expected.name), what + " name")) continue;
        const std::string named = "type " + Narrow(expected.name);
        ExpectEqual(std::wstring(doc.doc.view()), std::wstring(), named + " help string");
        TYPEKIND kind = TKIND_MAX;
        library->GetTypeInfoType(index, &kind);
        ExpectEqual<int>(kind, expected.kind, named + " kind");
        TypeAttr attr(info);
        if (!ExpectSucceeded(info->GetTypeAttr(attr.receive()), named + " GetTypeAttr")) continue;
        ExpectGuid(attr->guid, expected.guid, named + " identifier");
        ExpectEqual<unsigned short>(attr->wMajorVerNum, 1, named + " major version");
        ExpectEqual<unsigned short>(attr->wMinorVerNum, 0, named + " minor version");
    }
}

// --- The interface ---------------------------------------------------------------------------

// The single base of a side of the interface must be IDispatch from stdole2 2.0.
void CheckDerivesFromIDispatch(const ComPtr<ITypeInfo>& side, const std::string& what) {
    HREFTYPE reference = 0;
    if (!ExpectSucceeded(side->GetRefTypeOfImplType(0, &reference), what + " base type")) return;
    ComPtr<ITypeInfo> base = ReferencedType(side.get(), reference);
    if (!base) return Fail(what + ": its base type cannot be loaded");
    ExpectEqual(std::wstring(DocumentationOf(base.get(), MEMBERID_NIL).name.view()),
                std::wstring(L"IDispatch"), what + " base name");
    TypeAttr baseAttr(base);
    if (SUCCEEDED(base->GetTypeAttr(baseAttr.receive()))) {
        ExpectGuid(baseAttr->guid, kIDispatchId, what + " base identifier");
    }
    ComPtr<ITypeLib> home;
    UINT index = 0;
    if (!ExpectSucceeded(base->GetContainingTypeLib(home.receive(), &index), what + " base library")) return;
    LibAttr homeAttr(home);
    if (!ExpectSucceeded(home->GetLibAttr(homeAttr.receive()), what + " base library attributes")) return;
    ExpectGuid(homeAttr->guid, kStdOle2Id, what + " base library (stdole2)");
    ExpectEqual<unsigned short>(homeAttr->wMajorVerNum, 2, what + " base library major version");
    ExpectEqual<unsigned short>(homeAttr->wMinorVerNum, 0, what + " base library minor version");
}

void CheckNames(ITypeInfo* info, const ExpectedMethod& method, const std::string& what) {
    std::vector<std::wstring> expected = {method.name};
    for (const ExpectedParam& param : method.inputs) expected.emplace_back(param.name);
    const std::vector<std::wstring> names = NamesOf(info, method.id);
    // The result parameter has no name, so GetNames lists the method and its inputs only.
    if (!ExpectEqual<unsigned>(names.size(), expected.size(), what + " number of names")) return;
    for (size_t i = 0; i < names.size(); ++i) {
        ExpectEqual(names[i], expected[i], what + " name " + std::to_string(i));
    }
}

void CheckInputs(const FUNCDESC& func, const ExpectedMethod& method, const std::string& what) {
    for (size_t i = 0; i < method.inputs.size() && i < static_cast<size_t>(func.cParams); ++i) {
        const ELEMDESC& param = func.lprgelemdescParam[i];
        const std::string named = what + " parameter " + Narrow(method.inputs[i].name);
        ExpectType(param.tdesc.vt, method.inputs[i].type, named + " type");
        // Exactly [in]: no out, optional or default value.
        ExpectFlags(param.paramdesc.wParamFlags, PARAMFLAG_FIN, named + " flags");
    }
}

void CheckCommonShape(const FUNCDESC& func, const ExpectedMethod& method, FUNCKIND kind,
                      const std::string& what) {
    ExpectFlags(static_cast<unsigned long>(func.memid), static_cast<unsigned long>(method.id), what + " dispatch id");
    ExpectEqual<int>(func.funckind, kind, what + " function kind");
    ExpectEqual<int>(func.invkind, INVOKE_FUNC, what + " invoke kind (a method, not a property)");
    ExpectEqual<int>(func.callconv, CC_STDCALL, what + " calling convention");
    ExpectEqual<short>(func.cParamsOpt, 0, what + " optional parameters");
    ExpectFlags(func.wFuncFlags, 0, what + " function flags");
}

// The vtable side: HRESULT methods at fixed slots, the result through [out, retval].
void CheckVtableMember(const ComPtr<ITypeInfo>& side, UINT index, const ExpectedMethod& method) {
    const std::string what = "vtable member " + Narrow(method.name);
    FuncDesc func(side);
    if (!ExpectSucceeded(side->GetFuncDesc(index, func.receive()), what + " GetFuncDesc")) return;
    CheckCommonShape(*func.operator->(), method, FUNC_PUREVIRTUAL, what);
    ExpectEqual<short>(func->oVft, static_cast<short>(method.slot * sizeof(void*)), what + " vtable offset");
    ExpectType(func->elemdescFunc.tdesc.vt, VT_HRESULT, what + " return type");
    const short expectedParams = static_cast<short>(method.inputs.size() + 1);
    if (!ExpectEqual<short>(func->cParams, expectedParams, what + " number of parameters")) return;
    CheckInputs(*func.operator->(), method, what);
    const ELEMDESC& result = func->lprgelemdescParam[expectedParams - 1];
    const bool pointerToResult = result.tdesc.vt == VT_PTR && result.tdesc.lptdesc &&
                                 result.tdesc.lptdesc->vt == method.result;
    if (!pointerToResult) Fail(what + ": the last parameter is not a pointer to the result type");
    ExpectFlags(result.paramdesc.wParamFlags, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL, what + " result flags");
    CheckNames(side.get(), method, what);
}

// The dispatch side, as late-bound clients see it: names map to the fixed ids, and each member
// is a dispatch method returning its result directly.
void CheckDispatchMember(const ComPtr<ITypeInfo>& side, const ExpectedMethod& method) {
    const std::string what = "dispatch member " + Narrow(method.name);
    std::wstring name = method.name;
    LPOLESTR names[] = {name.data()};
    MEMBERID id = MEMBERID_NIL;
    if (ExpectSucceeded(side->GetIDsOfNames(names, 1, &id), what + " GetIDsOfNames")) {
        ExpectFlags(static_cast<unsigned long>(id), static_cast<unsigned long>(method.id), what + " id by name");
    }
    TypeAttr attr(side);
    if (FAILED(side->GetTypeAttr(attr.receive()))) return;
    for (UINT index = 0; index < attr->cFuncs; ++index) {
        FuncDesc func(side);
        if (FAILED(side->GetFuncDesc(index, func.receive())) || func->memid != method.id) continue;
        CheckCommonShape(*func.operator->(), method, FUNC_DISPATCH, what);
        ExpectType(func->elemdescFunc.tdesc.vt, method.result, what + " result type");
        if (ExpectEqual<short>(func->cParams, static_cast<short>(method.inputs.size()), what + " number of parameters")) {
            CheckInputs(*func.operator->(), method, what);
        }
        CheckNames(side.get(), method, what);
        return;
    }
    Fail(what + ": not found among the dispatch side's functions");
}

void CheckInterface(const ComPtr<ITypeLib>& library) {
    ComPtr<ITypeInfo> dispatchSide;
    if (!ExpectSucceeded(library->GetTypeInfo(0, dispatchSide.receive()), "interface GetTypeInfo")) return;
    {
        TypeAttr attr(dispatchSide);
        if (!ExpectSucceeded(dispatchSide->GetTypeAttr(attr.receive()), "interface GetTypeAttr")) return;
        // The dispatch view of a dual interface does not report FOLEAUTOMATION (Windows and Wine
        // alike): only its vtable side is itself an automation-compatible interface.
        ExpectFlags(attr->wTypeFlags, kInterfaceFlags & ~TYPEFLAG_FOLEAUTOMATION,
                    "interface flags (dispatch side)");
        ExpectEqual<short>(attr->cImplTypes, 1, "interface base types (dispatch side)");
    }
    CheckDerivesFromIDispatch(dispatchSide, "interface (dispatch side)");
    for (const ExpectedMethod& method : kMethods) CheckDispatchMember(dispatchSide, method);

    // A dual interface's dispatch side leads to its vtable side through the reference -1.
    HREFTYPE vtableReference = 0;
    if (!ExpectSucceeded(dispatchSide->GetRefTypeOfImplType(static_cast<UINT>(-1), &vtableReference),
                         "the vtable side of the dual interface")) {
        return;
    }
    ComPtr<ITypeInfo> vtableSide = ReferencedType(dispatchSide.get(), vtableReference);
    if (!vtableSide) return Fail("the vtable side of the dual interface cannot be loaded");
    TypeAttr attr(vtableSide);
    if (!ExpectSucceeded(vtableSide->GetTypeAttr(attr.receive()), "vtable side GetTypeAttr")) return;
    ExpectEqual<int>(attr->typekind, TKIND_INTERFACE, "vtable side kind");
    ExpectGuid(attr->guid, kInterfaceId, "vtable side identifier");
    ExpectFlags(attr->wTypeFlags, kInterfaceFlags, "interface flags (vtable side)");
    ExpectEqual<unsigned short>(attr->cbSizeVft, kVtableSlots * sizeof(void*), "vtable size");
    ExpectEqual<short>(attr->cImplTypes, 1, "interface base types (vtable side)");
    CheckDerivesFromIDispatch(vtableSide, "interface (vtable side)");
    if (!ExpectEqual<unsigned short>(attr->cFuncs, kMethods.size(), "members of the interface itself")) return;
    for (UINT index = 0; index < kMethods.size(); ++index) {
        CheckVtableMember(vtableSide, index, kMethods[index]);
    }
}

// --- The class -------------------------------------------------------------------------------

void CheckCoclass(const ComPtr<ITypeLib>& library) {
    ComPtr<ITypeInfo> info;
    if (!ExpectSucceeded(library->GetTypeInfo(1, info.receive()), "coclass GetTypeInfo")) return;
    TypeAttr attr(info);
    if (!ExpectSucceeded(info->GetTypeAttr(attr.receive()), "coclass GetTypeAttr")) return;
    // Creatable; not an application object, hidden, licensed or a control.
    ExpectFlags(attr->wTypeFlags, TYPEFLAG_FCANCREATE, "coclass flags");
    if (!ExpectEqual<short>(attr->cImplTypes, 1, "coclass interfaces (one, no event source)")) return;
    INT implFlags = -1;
    info->GetImplTypeFlags(0, &implFlags);
    ExpectFlags(static_cast<unsigned long>(implFlags), IMPLTYPEFLAG_FDEFAULT, "coclass interface flags (default, not source)");
    HREFTYPE reference = 0;
    if (!ExpectSucceeded(info->GetRefTypeOfImplType(0, &reference), "coclass interface reference")) return;
    ComPtr<ITypeInfo> interfaceInfo = ReferencedType(info.get(), reference);
    if (!interfaceInfo) return Fail("the coclass's interface cannot be loaded");
    ExpectEqual(std::wstring(DocumentationOf(interfaceInfo.get(), MEMBERID_NIL).name.view()),
                std::wstring(L"_morvaneCom"), "coclass default interface");
    TypeAttr interfaceAttr(interfaceInfo);
    if (SUCCEEDED(interfaceInfo->GetTypeAttr(interfaceAttr.receive()))) {
        ExpectGuid(interfaceAttr->guid, kInterfaceId, "coclass default interface identifier");
    }
}

// --- The records -----------------------------------------------------------------------------

void CheckField(const ComPtr<ITypeInfo>& info, UINT index, const ExpectedField& field,
                const std::string& record) {
    const std::string what = record + " field " + std::to_string(index);
    VarDesc var(info);
    if (!ExpectSucceeded(info->GetVarDesc(index, var.receive()), what + " GetVarDesc")) return;
    const std::wstring name(DocumentationOf(info.get(), var->memid).name.view());
    if (!ExpectEqual(name, std::wstring(field.name), what + " name")) return;
    const std::string named = record + "." + Narrow(field.name);
    ExpectType(var->elemdescVar.tdesc.vt, field.type, named + " type");
    ExpectEqual<int>(var->varkind, VAR_PERINSTANCE, named + " kind");
    if (var->varkind == VAR_PERINSTANCE) ExpectEqual<unsigned long>(var->oInst, field.offset, named + " offset");
    ExpectFlags(var->wVarFlags, 0, named + " flags");
}

void CheckRecord(const ComPtr<ITypeLib>& library, UINT index, const ExpectedRecord& record) {
    const std::string what = Narrow(record.name);
    ComPtr<ITypeInfo> info;
    if (!ExpectSucceeded(library->GetTypeInfo(index, info.receive()), what + " GetTypeInfo")) return;
    TypeAttr attr(info);
    if (!ExpectSucceeded(info->GetTypeAttr(attr.receive()), what + " GetTypeAttr")) return;
    ExpectEqual<unsigned long>(attr->cbSizeInstance, record.size, what + " size");
    ExpectEqual<unsigned short>(attr->cFuncs, 0, what + " functions");
    if (!ExpectEqual<unsigned short>(attr->cVars, record.fields.size(), what + " number of fields")) return;
    for (UINT field = 0; field < attr->cVars; ++field) CheckField(info, field, record.fields[field], what);
}

void CheckRecords(const ComPtr<ITypeLib>& library) {
    const UINT firstRecord = 2;  // after the interface and the coclass
    for (UINT i = 0; i < kRecords.size(); ++i) CheckRecord(library, firstRecord + i, kRecords[i]);
}

// --- The first library, fact by fact ---------------------------------------------------------
// Its clients have always read exactly this library: everything a reader gets from it, one fact
// a line, must equal the fixed listing kept beside this test. A help string, a custom attribute,
// a member or a flag added to it, or anything taken from it, changes a line.

using Listing = std::vector<std::string>;

// Custom data of one item (its identifiers: widl's values hold the build's time), cleared when it
// goes.
class CustomData {
public:
    CustomData() = default;
    CustomData(const CustomData&) = delete;
    CustomData& operator=(const CustomData&) = delete;
    ~CustomData() { ::ClearCustData(&data_); }
    CUSTDATA* receive() { return &data_; }
    // Nothing when there is none, which is the usual case.
    std::string Text() const {
        if (data_.cCustData == 0) return {};
        std::string text = "custom data " + std::to_string(data_.cCustData);
        for (DWORD i = 0; i < data_.cCustData; ++i) text += " " + Narrow(GuidText(data_.prgCustData[i].guid));
        return text;
    }

private:
    CUSTDATA data_ = {};
};

void AddLine(Listing& lines, const char* indent, const std::string& text) {
    if (!text.empty()) lines.push_back(indent + text);
}

std::string TypeText(ITypeInfo* info, const TYPEDESC& type) {
    switch (type.vt) {
    case VT_PTR: return "PTR(" + TypeText(info, *type.lptdesc) + ")";
    case VT_SAFEARRAY: return "SAFEARRAY(" + TypeText(info, *type.lptdesc) + ")";
    case VT_CARRAY: {
        std::string text = "CARRAY(" + TypeText(info, type.lpadesc->tdescElem);
        for (USHORT i = 0; i < type.lpadesc->cDims; ++i) {
            text += " " + std::to_string(type.lpadesc->rgbounds[i].cElements);
        }
        return text + ")";
    }
    case VT_USERDEFINED: {
        const ComPtr<ITypeInfo> referenced = ReferencedType(info, type.hreftype);
        return "USERDEFINED(" +
               (referenced ? Narrow(DocumentationOf(referenced.get(), MEMBERID_NIL).name.view())
                           : std::string("?")) + ")";
    }
    default: return VarTypeName(type.vt);
    }
}

std::string DocumentationText(ITypeInfo* info, MEMBERID member) {
    const Documentation doc = DocumentationOf(info, member);
    std::string text = "name=" + Show(doc.name.view()) + " doc=" + Show(doc.doc.view()) +
                       " context=" + Show(doc.helpContext) + " file=" + Show(doc.helpFile.view());
    ComPtr<ITypeInfo2> info2;
    if (SUCCEEDED(info->QueryInterface(IID_ITypeInfo2, reinterpret_cast<void**>(info2.receive())))) {
        Bstr helpDll;
        DWORD stringContext = 0;
        info2->GetDocumentation2(member, LOCALE_NEUTRAL, /*pbstrHelpString=*/nullptr, &stringContext,
                                 helpDll.receive());
        text += " string context=" + Show(stringContext) + " dll=" + Show(helpDll.view());
    }
    return text;
}

std::string ParameterText(ITypeInfo* info, const ELEMDESC& param) {
    std::string text = TypeText(info, param.tdesc) + " flags=" + Hex(param.paramdesc.wParamFlags);
    if ((param.paramdesc.wParamFlags & PARAMFLAG_FHASDEFAULT) && param.paramdesc.pparamdescex) {
        VARIANT value = param.paramdesc.pparamdescex->varDefaultValue;
        VARIANT shown;
        ::VariantInit(&shown);
        const bool readable =
            SUCCEEDED(::VariantChangeTypeEx(&shown, &value, LOCALE_INVARIANT, 0, VT_BSTR));
        text += " default=" + VarTypeName(value.vt) + ":" +
                (readable ? Show(os::ViewOf(shown.bstrVal)) : std::string("?"));
        ::VariantClear(&shown);
    }
    return text;
}

void ListFunction(const ComPtr<ITypeInfo>& info, ITypeInfo2* info2, UINT index, Listing& lines) {
    FuncDesc func(info);
    if (FAILED(info->GetFuncDesc(index, func.receive()))) return lines.push_back("  function unreadable");
    std::string names;
    for (const std::wstring& name : NamesOf(info.get(), func->memid)) names += " " + Show(name);
    lines.push_back("  function " + Hex(static_cast<unsigned long>(func->memid)) +
                    " kind=" + Show(static_cast<int>(func->funckind)) +
                    " invoke=" + Show(static_cast<int>(func->invkind)) +
                    " call=" + Show(static_cast<int>(func->callconv)) + " vtable=" + Show(func->oVft) +
                    " params=" + Show(func->cParams) + " optional=" + Show(func->cParamsOpt) +
                    " flags=" + Hex(func->wFuncFlags) +
                    " returns " + TypeText(info.get(), func->elemdescFunc.tdesc) + " names" + names);
    lines.push_back("    " + DocumentationText(info.get(), func->memid));
    for (SHORT i = 0; i < func->cParams; ++i) {
        lines.push_back("    param " + Show(i) + " " +
                        ParameterText(info.get(), func->lprgelemdescParam[i]));
        CustomData paramData;
        if (info2 && SUCCEEDED(info2->GetAllParamCustData(index, i, paramData.receive()))) {
            AddLine(lines, "      ", paramData.Text());
        }
    }
    CustomData data;
    if (info2 && SUCCEEDED(info2->GetAllFuncCustData(index, data.receive()))) {
        AddLine(lines, "    ", data.Text());
    }
}

void ListVariable(const ComPtr<ITypeInfo>& info, ITypeInfo2* info2, UINT index, Listing& lines) {
    VarDesc var(info);
    if (FAILED(info->GetVarDesc(index, var.receive()))) return lines.push_back("  variable unreadable");
    lines.push_back("  variable " + Hex(static_cast<unsigned long>(var->memid)) + " " +
                    TypeText(info.get(), var->elemdescVar.tdesc) +
                    " kind=" + Show(static_cast<int>(var->varkind)) +
                    " offset=" + Show(var->varkind == VAR_PERINSTANCE ? var->oInst : 0UL) +
                    " flags=" + Hex(var->wVarFlags));
    lines.push_back("    " + DocumentationText(info.get(), var->memid));
    CustomData data;
    if (info2 && SUCCEEDED(info2->GetAllVarCustData(index, data.receive()))) {
        AddLine(lines, "    ", data.Text());
    }
}

void ListType(const ComPtr<ITypeInfo>& info, const std::string& heading, Listing& lines) {
    TypeAttr attr(info);
    if (FAILED(info->GetTypeAttr(attr.receive()))) return lines.push_back(heading + " unreadable");
    lines.push_back(heading + " kind=" + Show(static_cast<int>(attr->typekind)) + " " +
                    Narrow(GuidText(attr->guid)) + " version=" + Show(attr->wMajorVerNum) + "." +
                    Show(attr->wMinorVerNum) + " locale=" + Show(attr->lcid) + " flags=" +
                    Hex(attr->wTypeFlags) + " functions=" + Show(attr->cFuncs) + " variables=" +
                    Show(attr->cVars) + " implemented=" + Show(attr->cImplTypes) + " vtable=" +
                    Show(attr->cbSizeVft) + " size=" + Show(attr->cbSizeInstance) + " alignment=" +
                    Show(attr->cbAlignment));
    lines.push_back("  " + DocumentationText(info.get(), MEMBERID_NIL));
    ComPtr<ITypeInfo2> info2;
    info->QueryInterface(IID_ITypeInfo2, reinterpret_cast<void**>(info2.receive()));
    CustomData data;
    if (info2 && SUCCEEDED(info2->GetAllCustData(data.receive()))) AddLine(lines, "  ", data.Text());
    for (UINT i = 0; i < attr->cImplTypes; ++i) {
        HREFTYPE reference = 0;
        INT flags = 0;
        info->GetRefTypeOfImplType(i, &reference);
        info->GetImplTypeFlags(i, &flags);
        const ComPtr<ITypeInfo> implemented = ReferencedType(info.get(), reference);
        ComPtr<ITypeLib> home;
        UINT ignored = 0;
        std::string from = "?";
        if (implemented && SUCCEEDED(implemented->GetContainingTypeLib(home.receive(), &ignored))) {
            LibAttr attrOfHome(home);
            if (SUCCEEDED(home->GetLibAttr(attrOfHome.receive()))) {
                from = Narrow(GuidText(attrOfHome->guid)) + " " + Show(attrOfHome->wMajorVerNum) + "." +
                       Show(attrOfHome->wMinorVerNum);
            }
        }
        lines.push_back("  implements " +
                        (implemented ? Narrow(DocumentationOf(implemented.get(), MEMBERID_NIL).name.view())
                                     : std::string("?")) +
                        " of " + from + " flags=" + Hex(static_cast<unsigned long>(flags)));
    }
    for (UINT i = 0; i < attr->cFuncs; ++i) ListFunction(info, info2.get(), i, lines);
    for (UINT i = 0; i < attr->cVars; ++i) ListVariable(info, info2.get(), i, lines);
    // A dual interface's other side: its vtable, reached through the reference -1.
    HREFTYPE vtableReference = 0;
    if (attr->typekind == TKIND_DISPATCH && (attr->wTypeFlags & TYPEFLAG_FDUAL) &&
        SUCCEEDED(info->GetRefTypeOfImplType(static_cast<UINT>(-1), &vtableReference))) {
        const ComPtr<ITypeInfo> vtableSide = ReferencedType(info.get(), vtableReference);
        if (vtableSide) ListType(vtableSide, heading + " vtable side", lines);
    }
}

Listing ListingOf(const ComPtr<ITypeLib>& library) {
    Listing lines;
    LibAttr attr(library);
    if (FAILED(library->GetLibAttr(attr.receive()))) return {"library unreadable"};
    Bstr name, doc, helpFile;
    DWORD helpContext = 0;
    library->GetDocumentation(-1, name.receive(), doc.receive(), &helpContext, helpFile.receive());
    // FHASDISKIMAGE only says the library was loaded from a stored image; the loader adds it.
    lines.push_back("library " + Narrow(GuidText(attr->guid)) + " version=" + Show(attr->wMajorVerNum) +
                    "." + Show(attr->wMinorVerNum) + " locale=" + Show(attr->lcid) + " system=" +
                    Show(static_cast<int>(attr->syskind)) + " flags=" +
                    Hex(attr->wLibFlags & ~LIBFLAG_FHASDISKIMAGE) + " types=" +
                    Show(library->GetTypeInfoCount()));
    lines.push_back("  name=" + Show(name.view()) + " doc=" + Show(doc.view()) + " context=" +
                    Show(helpContext) + " file=" + Show(helpFile.view()));
    ComPtr<ITypeLib2> library2;
    if (SUCCEEDED(library->QueryInterface(IID_ITypeLib2, reinterpret_cast<void**>(library2.receive())))) {
        Bstr helpDll;
        DWORD stringContext = 0;
        library2->GetDocumentation2(-1, LOCALE_NEUTRAL, /*pbstrHelpString=*/nullptr, &stringContext,
                                    helpDll.receive());
        lines.push_back("  string context=" + Show(stringContext) + " dll=" + Show(helpDll.view()));
        CustomData data;
        if (SUCCEEDED(library2->GetAllCustData(data.receive()))) AddLine(lines, "  ", data.Text());
    }
    for (UINT index = 0; index < library->GetTypeInfoCount(); ++index) {
        ComPtr<ITypeInfo> info;
        if (FAILED(library->GetTypeInfo(index, info.receive()))) {
            lines.push_back("type " + Show(index) + " unreadable");
            continue;
        }
        ListType(info, "type " + Show(index), lines);
    }
    return lines;
}

// The file's lines but its comments, without their ends; nothing when it cannot be read.
std::optional<Listing> LinesOf(const std::wstring& path) {
    const HANDLE opened = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                        /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, /*hTemplateFile=*/nullptr);
    if (opened == INVALID_HANDLE_VALUE) return std::nullopt;
    os::Handle file(os::RealSystem(), opened);
    std::string text;
    char chunk[4096];
    DWORD read = 0;
    while (::ReadFile(file.get(), chunk, sizeof chunk, &read, /*lpOverlapped=*/nullptr) && read > 0) {
        text.append(chunk, read);
    }
    Listing lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() != '#') lines.push_back(line);  // # begins a comment
    }
    return lines;
}

void CheckFirstLibraryListing(const ComPtr<ITypeLib>& library, const std::wstring& listingPath) {
    const std::optional<Listing> expected = LinesOf(listingPath);
    if (!expected) return Fail("the listing " + Narrow(listingPath) + " cannot be read");
    const Listing actual = ListingOf(library);
    if (actual == *expected) return;
    Fail("the first library differs from its listing " + Narrow(listingPath) + " (" +
         Show(static_cast<unsigned>(expected->size())) + " lines expected, " +
         Show(static_cast<unsigned>(actual.size())) + " read)");
    int shown = 0;
    for (size_t i = 0; i < std::max(actual.size(), expected->size()) && shown < 20; ++i) {
        const std::string want = i < expected->size() ? (*expected)[i] : "(none)";
        const std::string got = i < actual.size() ? actual[i] : "(none)";
        if (want == got) continue;
        std::printf("  line %u\n    expected: %s\n    read:     %s\n", static_cast<unsigned>(i + 1),
                    want.c_str(), got.c_str());
        ++shown;
    }
}

// --- Version block, resources, image -----------------------------------------------------------

struct ExpectedString {
    const wchar_t* name;
    const wchar_t* value;
};

constexpr ExpectedString kVersionStrings[] = {
    {L"ProductName", L"morvaneCom"},
    {L"InternalName", L"morvaneCom"},
    {L"OriginalFilename", L"morvaneCom.exe"},
    {L"FileVersion", L"1.00"},
    {L"ProductVersion", L"1.00"},
    // Present and empty: the shell's mark of a self-registering file.
    {L"OLESelfRegister", L""},
};

void CheckVersionStrings(const std::vector<BYTE>& block) {
    for (const ExpectedString& entry : kVersionStrings) {
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + entry.name;
        void* value = nullptr;
        UINT length = 0;
        if (!::VerQueryValueW(block.data(), query.c_str(), &value, &length)) {
            Fail("version entry " + Narrow(entry.name) + " is missing");
            continue;
        }
        // The length counts the terminating zero when there is one.
        std::wstring_view text(static_cast<const wchar_t*>(value), length);
        while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
        ExpectEqual(std::wstring(text), std::wstring(entry.value), "version entry " + Narrow(entry.name));
    }
}

void CheckVersionBlock(const std::wstring& path) {
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return Fail("the executable has no version block");
    std::vector<BYTE> block(size);
    if (!::GetFileVersionInfoW(path.c_str(), /*dwHandle=*/0, size, block.data())) {
        return Fail("GetFileVersionInfoW failed");
    }

    void* value = nullptr;
    UINT length = 0;
    if (!::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length) || length < 4) {
        Fail("the version block has no translation");
    } else {
        const WORD* translation = static_cast<const WORD*>(value);
        ExpectEqual<unsigned>(length, 4, "version block translations (exactly one)");
        ExpectFlags(translation[0], 0x0409, "version block language (US English)");
        ExpectEqual<unsigned short>(translation[1], 1200, "version block code page (Unicode)");
    }
    CheckVersionStrings(block);

    if (!::VerQueryValueW(block.data(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) {
        return Fail("the version block has no fixed part");
    }
    const VS_FIXEDFILEINFO& fixed = *static_cast<const VS_FIXEDFILEINFO*>(value);
    ExpectFlags(fixed.dwSignature, 0xFEEF04BD, "fixed version signature");
    ExpectFlags(fixed.dwFileVersionMS, MAKELONG(0, 1), "file version 1.0 (high part)");
    ExpectFlags(fixed.dwFileVersionLS, 0, "file version .0.0 (low part)");
    ExpectFlags(fixed.dwProductVersionMS, MAKELONG(0, 1), "product version 1.0 (high part)");
    ExpectFlags(fixed.dwProductVersionLS, 0, "product version .0.0 (low part)");
    ExpectFlags(fixed.dwFileOS, VOS__WINDOWS32, "file OS (32-bit Windows)");
    ExpectFlags(fixed.dwFileType, VFT_APP, "file type (an application)");
}

class Module {
public:
    explicit Module(HMODULE module) : module_(module) {}
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    ~Module() {
        if (module_) ::FreeLibrary(module_);
    }
    HMODULE get() const { return module_; }

private:
    HMODULE module_;
};

void CheckTypeLibResource(const std::wstring& path) {
    Module module(::LoadLibraryExW(path.c_str(), /*hFile=*/nullptr, LOAD_LIBRARY_AS_DATAFILE));
    if (!module.get()) return Fail("the executable cannot be opened for its resources");
    const HRSRC resource = ::FindResourceW(module.get(), MAKEINTRESOURCEW(1), L"TYPELIB");
    if (!resource) return Fail("there is no TYPELIB resource with id 1");
    if (!::FindResourceW(module.get(), MAKEINTRESOURCEW(2), L"TYPELIB"))
        Fail("there is no TYPELIB resource with id 2 (the runner's library)");
    if (::SizeofResource(module.get(), resource) == 0) Fail("the TYPELIB resource 1 is empty");
}

// The application manifest Windows reads at start: run with the caller's rights (which also
// turns off file virtualization, so the log is written where it says), no UI access, and the
// Windows versions from 7 to 11 declared as supported.
constexpr const char* kManifestMust[] = {
    "level=\"asInvoker\"",
    "uiAccess=\"false\"",
    "urn:schemas-microsoft-com:compatibility.v1",
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // Windows 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // Windows 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // Windows 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // Windows 10 and 11
};
constexpr const char* kManifestMustNot[] = {"requireAdministrator", "highestAvailable",
                                            "uiAccess=\"true\""};

void CheckManifest(const std::wstring& path) {
    Module module(::LoadLibraryExW(path.c_str(), /*hFile=*/nullptr, LOAD_LIBRARY_AS_DATAFILE));
    if (!module.get()) return Fail("the executable cannot be opened for its resources");
    // CREATEPROCESS_MANIFEST_RESOURCE_ID of type RT_MANIFEST: the one a process starts with.
    const HRSRC resource = ::FindResourceW(module.get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    if (!resource) return Fail("there is no application manifest (RT_MANIFEST resource 1)");
    const HGLOBAL loaded = ::LoadResource(module.get(), resource);
    const void* data = loaded ? ::LockResource(loaded) : nullptr;
    if (!data) return Fail("the application manifest cannot be loaded");
    const std::string manifest(static_cast<const char*>(data), ::SizeofResource(module.get(), resource));
    for (const char* text : kManifestMust) {
        if (manifest.find(text) == std::string::npos) Fail(std::string("the manifest lacks ") + text);
    }
    for (const char* text : kManifestMustNot) {
        if (manifest.find(text) != std::string::npos) Fail(std::string("the manifest has ") + text);
    }
}

// A 32-bit image of the graphical subsystem: the server has no console of its own.
void CheckImageHeader(const std::wstring& path) {
    const HANDLE opened = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                        /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, /*hTemplateFile=*/nullptr);
    if (opened == INVALID_HANDLE_VALUE) return Fail("the executable cannot be read");
    os::Handle file(os::RealSystem(), opened);
    std::vector<BYTE> head(4096);
    DWORD read = 0;
    ::ReadFile(file.get(), head.data(), static_cast<DWORD>(head.size()), &read, /*lpOverlapped=*/nullptr);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(head.data());
    if (read < sizeof(IMAGE_DOS_HEADER) || dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew < 0 ||
        static_cast<DWORD>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS32) > read) {
        return Fail("the executable has no readable image header");
    }
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(head.data() + dos->e_lfanew);
    ExpectFlags(nt->Signature, IMAGE_NT_SIGNATURE, "image signature");
    ExpectFlags(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_I386, "image machine (32-bit x86)");
    ExpectFlags(nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR32_MAGIC, "image kind (PE32)");
    ExpectEqual<unsigned short>(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI, "image subsystem (GUI)");
    ExpectFlags(nt->FileHeader.Characteristics & IMAGE_FILE_DLL, 0, "image is not a DLL");
    // 4 GiB of address space on 64-bit Windows instead of 2 GiB.
    ExpectFlags(nt->FileHeader.Characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE,
                IMAGE_FILE_LARGE_ADDRESS_AWARE, "image is large-address-aware");
}

// --- The second library (TYPELIB 2): the class morvaneRunner and the objects it hands out ----

constexpr wchar_t kRunnerLibraryId[] = L"{fcab7a6e-b48b-48c9-ac2e-7fbd9eaa318b}";

struct ExpectedRunnerType {
    const wchar_t* name;
    TYPEKIND kind;
    const wchar_t* guid;
    WORD flags;
};

// The dispatch side of a dual interface, as the library lists it, is not itself marked for
// automation (its vtable side is).
constexpr WORD kDualDispatchFlags = kInterfaceFlags & ~TYPEFLAG_FOLEAUTOMATION;

// Each shipped interface stays as it was; the newer one beside it is the coclass's default.
constexpr ExpectedRunnerType kRunnerTypes[] = {
    {L"_RunResult", TKIND_DISPATCH, L"{dec127fe-58e1-4577-86a5-82bc5a35516d}", kDualDispatchFlags},
    {L"_RunResult2", TKIND_DISPATCH, L"{3b9e0c52-8f1d-4a6e-b7c4-59d2e81f06a3}", kDualDispatchFlags},
    {L"RunResult", TKIND_COCLASS, L"{5d017813-0328-4f01-aff4-212299b00e7c}", 0},  // not creatable
    {L"_RunnerProcess", TKIND_DISPATCH, L"{e5db3d93-2f7e-4a63-8e99-314e11430b78}", kDualDispatchFlags},
    {L"_RunnerProcess2", TKIND_DISPATCH, L"{a7f4d1e8-2c6b-4f39-9e05-c18b3d7a5f62}", kDualDispatchFlags},
    {L"_RunnerProcess3", TKIND_DISPATCH, L"{6cb518eb-053c-4cd7-b8e2-d52e2df8cd94}", kDualDispatchFlags},
    {L"_RunnerProcessEvents", TKIND_DISPATCH, L"{6c2a9f37-d4e1-4b08-a356-8e7f0b19c4d5}",
     TYPEFLAG_FDISPATCHABLE},
    {L"RunnerProcess", TKIND_COCLASS, L"{d05d8a04-994a-4b52-bc4c-561a31fdbab8}", 0},
    {L"_morvaneRunner", TKIND_DISPATCH, L"{7302e022-003d-4850-90bd-8e0cf6979bee}", kDualDispatchFlags},
    {L"_morvaneRunner2", TKIND_DISPATCH, L"{41c8e6b3-97a2-4d5f-8c10-f3b6a2d9e874}", kDualDispatchFlags},
    {L"_morvaneRunner3", TKIND_DISPATCH, L"{60504dde-08ea-41fd-a9dd-c22f80156e76}", kDualDispatchFlags},
    {L"morvaneRunner", TKIND_COCLASS, L"{988fe742-e4b5-4bbf-b1e1-0f536cc9d57e}", TYPEFLAG_FCANCREATE},
};

// A parameter as late-bound clients see it; optional ones carry their default value.
struct ExpectedRunnerParam {
    const wchar_t* name;
    VARTYPE type;
    const wchar_t* defaultValue;  // nullptr: required; else the default as text ("0", "ansi")
};
// An optional VARIANT without a default: left out, it arrives as "parameter not found".
constexpr wchar_t kOptional[] = L"(optional)";

struct ExpectedRunnerMember {
    const wchar_t* interfaceName;
    const wchar_t* name;
    MEMBERID id;
    INVOKEKIND kind;
    std::vector<ExpectedRunnerParam> inputs;
    VARTYPE result;  // VT_PTR for an object, VT_EMPTY for none
};

const std::vector<ExpectedRunnerMember> kRunnerMembers = {
    {L"_morvaneRunner", L"Run", 1, INVOKE_FUNC,
     {{L"CommandLine", VT_VARIANT, nullptr}, {L"TimeoutSeconds", VT_R8, L"0"},
      {L"WorkingDirectory", VT_BSTR, L""}, {L"Encoding", VT_BSTR, L"ansi"}}, VT_PTR},
    {L"_morvaneRunner", L"Start", 2, INVOKE_FUNC,
     {{L"CommandLine", VT_VARIANT, nullptr}, {L"WorkingDirectory", VT_BSTR, L""},
      {L"Encoding", VT_BSTR, L"ansi"}}, VT_PTR},
    {L"_morvaneRunner", L"EnginePath", 3, INVOKE_PROPERTYGET, {}, VT_BSTR},
    {L"_RunResult", L"Output", 1, INVOKE_PROPERTYGET, {}, VT_BSTR},
    {L"_RunResult", L"ExitCode", 2, INVOKE_PROPERTYGET, {}, VT_I4},
    {L"_RunResult", L"TimedOut", 3, INVOKE_PROPERTYGET, {}, VT_BOOL},
    {L"_RunResult", L"ProcessId", 4, INVOKE_PROPERTYGET, {}, VT_I4},
    {L"_RunResult", L"Seconds", 5, INVOKE_PROPERTYGET, {}, VT_R8},
    {L"_RunnerProcess", L"ProcessId", 1, INVOKE_PROPERTYGET, {}, VT_I4},
    {L"_RunnerProcess", L"Running", 2, INVOKE_PROPERTYGET, {}, VT_BOOL},
    {L"_RunnerProcess", L"ExitCode", 3, INVOKE_PROPERTYGET, {}, VT_I4},
    {L"_RunnerProcess", L"Output", 4, INVOKE_PROPERTYGET, {}, VT_BSTR},
    {L"_RunnerProcess", L"Wait", 5, INVOKE_FUNC, {{L"TimeoutSeconds", VT_R8, L"0"}}, VT_BOOL},
    {L"_RunnerProcess", L"Terminate", 6, INVOKE_FUNC, {}, VT_EMPTY},
    // The newer interfaces: the shipped members with the same ids, the later ones appended.
    {L"_morvaneRunner2", L"Run", 1, INVOKE_FUNC,
     {{L"CommandLine", VT_VARIANT, nullptr}, {L"TimeoutSeconds", VT_R8, L"0"},
      {L"WorkingDirectory", VT_BSTR, L""}, {L"Encoding", VT_BSTR, L"ansi"},
      {L"InputText", VT_VARIANT, kOptional}, {L"Environment", VT_VARIANT, kOptional},
      {L"SeparateErrors", VT_VARIANT, kOptional}}, VT_PTR},
    {L"_morvaneRunner2", L"Start", 2, INVOKE_FUNC,
     {{L"CommandLine", VT_VARIANT, nullptr}, {L"WorkingDirectory", VT_BSTR, L""},
      {L"Encoding", VT_BSTR, L"ansi"}, {L"Environment", VT_VARIANT, kOptional},
      {L"SeparateErrors", VT_VARIANT, kOptional}}, VT_PTR},
    {L"_morvaneRunner2", L"EnginePath", 3, INVOKE_PROPERTYGET, {}, VT_BSTR},
    {L"_RunResult2", L"Output", 1, INVOKE_PROPERTYGET, {}, VT_BSTR},
    {L"_RunResult2", L"Seconds", 5, INVOKE_PROPERTYGET, {}, VT_R8},
    {L"_RunResult2", L"ErrorOutput", 6, INVOKE_PROPERTYGET, {}, VT_BSTR},
    {L"_RunnerProcess2", L"Wait", 5, INVOKE_FUNC, {{L"TimeoutSeconds", VT_R8, L"0"}}, VT_BOOL},
    {L"_RunnerProcess2", L"Terminate", 6, INVOKE_FUNC, {}, VT_EMPTY},
    {L"_RunnerProcess2", L"ErrorOutput", 7, INVOKE_PROPERTYGET, {}, VT_BSTR},
    {L"_RunnerProcess2", L"Write", 8, INVOKE_FUNC, {{L"Text", VT_BSTR, nullptr}}, VT_EMPTY},
    {L"_RunnerProcess2", L"WriteLine", 9, INVOKE_FUNC, {{L"Text", VT_BSTR, nullptr}}, VT_EMPTY},
    {L"_RunnerProcess2", L"CloseInput", 10, INVOKE_FUNC, {}, VT_EMPTY},
    {L"_RunnerProcess2", L"ReadOutput", 11, INVOKE_FUNC, {}, VT_BSTR},
    {L"_RunnerProcess2", L"ReadErrorOutput", 12, INVOKE_FUNC, {}, VT_BSTR},
    {L"_RunnerProcess2", L"ReadLine", 13, INVOKE_FUNC, {{L"TimeoutSeconds", VT_R8, L"0"}}, VT_VARIANT},
    {L"_RunnerProcess2", L"AtEndOfOutput", 14, INVOKE_PROPERTYGET, {}, VT_BOOL},
    // The third generation: the second's members with their ids, then the stop and the grace.
    {L"_RunnerProcess3", L"Wait", 5, INVOKE_FUNC, {{L"TimeoutSeconds", VT_R8, L"0"}}, VT_BOOL},
    {L"_RunnerProcess3", L"Terminate", 6, INVOKE_FUNC, {}, VT_EMPTY},
    {L"_RunnerProcess3", L"Write", 8, INVOKE_FUNC, {{L"Text", VT_BSTR, nullptr}}, VT_EMPTY},
    {L"_RunnerProcess3", L"ReadLine", 13, INVOKE_FUNC, {{L"TimeoutSeconds", VT_R8, L"0"}}, VT_VARIANT},
    {L"_RunnerProcess3", L"AtEndOfOutput", 14, INVOKE_PROPERTYGET, {}, VT_BOOL},
    {L"_RunnerProcess3", L"Interrupt", 15, INVOKE_FUNC, {}, VT_EMPTY},
    {L"_morvaneRunner3", L"Run", 1, INVOKE_FUNC,
     {{L"CommandLine", VT_VARIANT, nullptr}, {L"TimeoutSeconds", VT_R8, L"0"},
      {L"WorkingDirectory", VT_BSTR, L""}, {L"Encoding", VT_BSTR, L"ansi"},
      {L"InputText", VT_VARIANT, kOptional}, {L"Environment", VT_VARIANT, kOptional},
      {L"SeparateErrors", VT_VARIANT, kOptional}}, VT_PTR},
    {L"_morvaneRunner3", L"Start", 2, INVOKE_FUNC,
     {{L"CommandLine", VT_VARIANT, nullptr}, {L"WorkingDirectory", VT_BSTR, L""},
      {L"Encoding", VT_BSTR, L"ansi"}, {L"Environment", VT_VARIANT, kOptional},
      {L"SeparateErrors", VT_VARIANT, kOptional}}, VT_PTR},
    {L"_morvaneRunner3", L"EnginePath", 3, INVOKE_PROPERTYGET, {}, VT_BSTR},
    {L"_morvaneRunner3", L"TimeoutGraceSeconds", 4, INVOKE_PROPERTYGET, {}, VT_R8},
};

// The default value of an optional parameter, of the parameter's own type, as text.
void CheckDefault(const ELEMDESC& param, const ExpectedRunnerParam& expected, const std::string& what) {
    const bool justOptional = expected.defaultValue == kOptional;
    const USHORT optional = justOptional ? PARAMFLAG_FOPT : PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT;
    ExpectFlags(param.paramdesc.wParamFlags,
                PARAMFLAG_FIN | (expected.defaultValue ? optional : 0), what + " flags");
    if (!expected.defaultValue || justOptional ||
        !(param.paramdesc.wParamFlags & PARAMFLAG_FHASDEFAULT)) {
        return;
    }
    if (!param.paramdesc.pparamdescex) return Fail(what + ": no default value");
    VARIANT value = param.paramdesc.pparamdescex->varDefaultValue;
    ExpectType(value.vt, expected.type, what + " default value's type");
    VARIANT text;
    ::VariantInit(&text);
    if (SUCCEEDED(::VariantChangeTypeEx(&text, &value, LOCALE_INVARIANT, 0, VT_BSTR))) {
        ExpectEqual(std::wstring(os::ViewOf(text.bstrVal)), std::wstring(expected.defaultValue),
                    what + " default value");
    } else {
        Fail(what + ": the default value does not read as text");
    }
    ::VariantClear(&text);
}

void CheckRunnerMember(const ComPtr<ITypeInfo>& side, const ExpectedRunnerMember& member) {
    const std::string what = Narrow(member.interfaceName) + "." + Narrow(member.name);
    TypeAttr attr(side);
    if (FAILED(side->GetTypeAttr(attr.receive()))) return Fail(what + ": no type attributes");
    for (UINT index = 0; index < attr->cFuncs; ++index) {
        FuncDesc func(side);
        if (FAILED(side->GetFuncDesc(index, func.receive())) || func->memid != member.id) continue;
        ExpectEqual<int>(func->invkind, member.kind, what + " invoke kind");
        ExpectType(func->elemdescFunc.tdesc.vt, member.result == VT_EMPTY ? VARTYPE{VT_VOID} : member.result,
                   what + " result type");
        if (!ExpectEqual<short>(func->cParams, static_cast<short>(member.inputs.size()),
                                what + " number of parameters")) {
            return;
        }
        std::vector<std::wstring> expectedNames = {member.name};
        for (size_t i = 0; i < member.inputs.size(); ++i) {
            const std::string named = what + " parameter " + Narrow(member.inputs[i].name);
            ExpectType(func->lprgelemdescParam[i].tdesc.vt, member.inputs[i].type, named + " type");
            CheckDefault(func->lprgelemdescParam[i], member.inputs[i], named);
            expectedNames.emplace_back(member.inputs[i].name);
        }
        const std::vector<std::wstring> names = NamesOf(side.get(), member.id);
        ExpectEqual<unsigned>(names.size(), expectedNames.size(), what + " number of names");
        for (size_t i = 0; i < names.size() && i < expectedNames.size(); ++i) {
            ExpectEqual(names[i], expectedNames[i], what + " name " + std::to_string(i));
        }
        return;
    }
    Fail(what + ": no member with id " + Show(static_cast<unsigned long>(member.id)));
}

// What each coclass implements, in order, with its flags: the newer interface is the default
// (what scripts and VBA's New bind to), the shipped one stays for its early-bound clients.
struct ExpectedImplementation {
    const wchar_t* coclass;
    std::vector<std::pair<const wchar_t*, int>> interfaces;
};
const std::vector<ExpectedImplementation> kRunnerImplementations = {
    {L"RunResult", {{L"_RunResult2", IMPLTYPEFLAG_FDEFAULT}, {L"_RunResult", 0}}},
    {L"RunnerProcess", {{L"_RunnerProcess3", IMPLTYPEFLAG_FDEFAULT}, {L"_RunnerProcess2", 0},
                        {L"_RunnerProcess", 0},
                        {L"_RunnerProcessEvents", IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}}},
    {L"morvaneRunner", {{L"_morvaneRunner3", IMPLTYPEFLAG_FDEFAULT}, {L"_morvaneRunner2", 0},
                        {L"_morvaneRunner", 0}}},
};

void CheckImplementations(const ComPtr<ITypeInfo>& coclass, const ExpectedImplementation& expected) {
    const std::string what = "runner coclass " + Narrow(expected.coclass);
    TypeAttr attr(coclass);
    if (FAILED(coclass->GetTypeAttr(attr.receive()))) return Fail(what + ": no type attributes");
    if (!ExpectEqual<unsigned>(attr->cImplTypes, expected.interfaces.size(),
                               what + " number of interfaces")) {
        return;
    }
    for (UINT index = 0; index < attr->cImplTypes; ++index) {
        HREFTYPE reference = 0;
        ComPtr<ITypeInfo> implemented;
        int flags = 0;
        if (FAILED(coclass->GetRefTypeOfImplType(index, &reference)) ||
            FAILED(coclass->GetRefTypeInfo(reference, implemented.receive())) ||
            FAILED(coclass->GetImplTypeFlags(index, &flags))) {
            Fail(what + ": interface " + std::to_string(index) + " unreadable");
            continue;
        }
        const auto& [name, expectedFlags] = expected.interfaces[index];
        ExpectEqual(std::wstring(DocumentationOf(implemented.get(), MEMBERID_NIL).name.view()),
                    std::wstring(name), what + " interface " + std::to_string(index));
        ExpectFlags(static_cast<unsigned long>(flags), static_cast<unsigned long>(expectedFlags),
                    what + " " + Narrow(name) + " flags");
    }
}

// Every part of the runner's library says what it is where hosts show it (VBA's Object Browser,
// OLE viewers): a help string of its own, neither empty nor the bare name.
void ExpectDescribed(std::wstring_view name, std::wstring_view doc, const std::string& what) {
    if (doc.empty()) return Fail(what + " has no help string");
    if (doc == name) Fail(what + "'s help string is only its name");
}

// The members a type adds to IDispatch: a dual interface's vtable side holds exactly those (its
// dispatch side may list IDispatch's too); a dispinterface lists only its own.
ComPtr<ITypeInfo> OwnMembersSide(const ComPtr<ITypeInfo>& info, WORD typeFlags) {
    if (!(typeFlags & TYPEFLAG_FDUAL)) return info;
    HREFTYPE reference = 0;
    if (FAILED(info->GetRefTypeOfImplType(static_cast<UINT>(-1), &reference))) return {};
    return ReferencedType(info.get(), reference);
}

void CheckRunnerMembersDescribed(const ComPtr<ITypeInfo>& info, WORD typeFlags, const std::string& what) {
    const ComPtr<ITypeInfo> own = OwnMembersSide(info, typeFlags);
    if (!own) return Fail(what + ": its vtable side cannot be loaded");
    TypeAttr attr(own);
    if (FAILED(own->GetTypeAttr(attr.receive()))) return Fail(what + ": its own members unreadable");
    if (attr->cFuncs == 0) Fail(what + " has no members of its own");
    for (UINT index = 0; index < attr->cFuncs; ++index) {
        FuncDesc func(own);
        if (!ExpectSucceeded(own->GetFuncDesc(index, func.receive()), what + " member " + Show(index))) {
            continue;
        }
        // Both sides, as early- and late-bound browsers read them.
        for (const ComPtr<ITypeInfo>& side : {own, info}) {
            const Documentation member = DocumentationOf(side.get(), func->memid);
            ExpectDescribed(member.name.view(), member.doc.view(), what + "." + Narrow(member.name.view()));
        }
    }
}

void CheckRunnerDescribed(const ComPtr<ITypeLib>& library) {
    Bstr name, doc;
    library->GetDocumentation(-1, name.receive(), doc.receive(), /*pdwHelpContext=*/nullptr,
                              /*pBstrHelpFile=*/nullptr);
    ExpectDescribed(name.view(), doc.view(), "the runner library");
    for (UINT index = 0; index < library->GetTypeInfoCount(); ++index) {
        ComPtr<ITypeInfo> info;
        if (!ExpectSucceeded(library->GetTypeInfo(index, info.receive()), "runner type " + Show(index))) {
            continue;
        }
        const Documentation type = DocumentationOf(info.get(), MEMBERID_NIL);
        const std::string what = "runner type " + Narrow(type.name.view());
        ExpectDescribed(type.name.view(), type.doc.view(), what);
        TypeAttr attr(info);
        if (SUCCEEDED(info->GetTypeAttr(attr.receive())) && attr->typekind == TKIND_DISPATCH) {
            CheckRunnerMembersDescribed(info, attr->wTypeFlags, what);
        }
    }
}

void CheckRunnerLibrary(const std::wstring& path) {
    ComPtr<ITypeLib> library;
    const std::wstring second = path + L"\\2";
    if (!ExpectSucceeded(::LoadTypeLibEx(second.c_str(), REGKIND_NONE, library.receive()),
                         "LoadTypeLibEx(" + Narrow(second) + ")")) {
        return;
    }
    LibAttr attr(library);
    if (ExpectSucceeded(library->GetLibAttr(attr.receive()), "runner library attributes")) {
        ExpectGuid(attr->guid, kRunnerLibraryId, "runner library identifier");
        ExpectEqual<unsigned long>(attr->lcid, 0, "runner library locale");
        ExpectEqual<unsigned short>(attr->wMajorVerNum, 1, "runner library major version");
        ExpectEqual<unsigned short>(attr->wMinorVerNum, 2, "runner library minor version");
    }
    Bstr name;
    library->GetDocumentation(-1, name.receive(), nullptr, nullptr, nullptr);
    ExpectEqual(std::wstring(name.view()), std::wstring(L"KelvoraRunner"), "runner library name");
    const UINT count = library->GetTypeInfoCount();
    ExpectEqual<unsigned>(count, std::size(kRunnerTypes), "number of types in the runner library");
    for (UINT index = 0; index < count && index < std::size(kRunnerTypes); ++index) {
        const ExpectedRunnerType& expected = kRunnerTypes[index];
        ComPtr<ITypeInfo> info;
        if (FAILED(library->GetTypeInfo(index, info.receive()))) continue;
        const std::string what = "runner type " + Narrow(expected.name);
        ExpectEqual(std::wstring(DocumentationOf(info.get(), MEMBERID_NIL).name.view()),
                    std::wstring(expected.name), what + " name");
        TypeAttr typeAttr(info);
        if (FAILED(info->GetTypeAttr(typeAttr.receive()))) continue;
        ExpectEqual<int>(typeAttr->typekind, expected.kind, what + " kind");
        ExpectGuid(typeAttr->guid, expected.guid, what + " identifier");
        ExpectFlags(typeAttr->wTypeFlags, expected.flags, what + " flags");
        for (const ExpectedImplementation& implementation : kRunnerImplementations) {
            if (std::wstring(implementation.coclass) == expected.name) {
                CheckImplementations(info, implementation);
            }
        }
        if (expected.kind != TKIND_DISPATCH) continue;
        for (const ExpectedRunnerMember& member : kRunnerMembers) {
            if (std::wstring(member.interfaceName) == expected.name) CheckRunnerMember(info, member);
        }
    }
    CheckRunnerDescribed(library);
}

class ComApartment {
public:
    ComApartment() : hr_(::CoInitializeEx(/*pvReserved=*/nullptr, COINIT_APARTMENTTHREADED)) {}
    ~ComApartment() {
        if (SUCCEEDED(hr_)) ::CoUninitialize();
    }

private:
    HRESULT hr_;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // --list: the first library's facts, as its listing holds them (to write that file).
    const bool listing = argc == 3 && std::wstring_view(argv[1]) == L"--list";
    if (argc != 3) {
        std::fprintf(stderr, "usage: typelib_check WINDOWS_PATH_OF_morvaneCom.exe WINDOWS_PATH_OF_LISTING\n"
                             "       typelib_check --list WINDOWS_PATH_OF_morvaneCom.exe\n");
        return 2;
    }
    const std::wstring path = listing ? argv[2] : argv[1];
    {
        ComApartment apartment;
        ComPtr<ITypeLib> library;
        // REGKIND_NONE: reading the library must leave the registry as it is.
        if (ExpectSucceeded(::LoadTypeLibEx(path.c_str(), REGKIND_NONE, library.receive()),
                            "LoadTypeLibEx(" + Narrow(path) + ")")) {
            if (listing) {
                for (const std::string& line : ListingOf(library)) std::printf("%s\n", line.c_str());
                return 0;
            }
            CheckLibrary(library);
            CheckTypeList(library);
            CheckInterface(library);
            CheckCoclass(library);
            CheckRecords(library);
            CheckFirstLibraryListing(library, argv[2]);
        }
        if (listing) return 1;
        CheckRunnerLibrary(path);
    }
    CheckVersionBlock(path);
    CheckTypeLibResource(path);
    CheckManifest(path);
    CheckImageHeader(path);
    if (gFailures == 0) {
        std::printf("ALL CHECKS PASSED\n");
        return 0;
    }
    std::printf("%d check(s) failed\n", gFailures);
    return 1;
}
