#include "component/runner/OptionArguments.h"

#include "component/runner/CommandLineArgument.h"
#include "os/Bstr.h"
#include "os/Variant.h"
#include "runner/Runner.h"

#include <oleauto.h>

#include <new>

namespace component {

namespace {

using os::Variant;

constexpr ArrayArgument kEnvironmentArgument = {L"Environment",
                                                L"an array of \"NAME=value\" strings"};
constexpr ArrayArgument kInputTextArgument = {L"InputText", L"a string"};
constexpr ArrayArgument kSeparateErrorsArgument = {L"SeparateErrors", L"True or False"};

bool IsNumber(VARTYPE type) {
    switch (type) {
    case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_INT:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8: case VT_UINT:
    case VT_R4: case VT_R8: case VT_CY: case VT_DECIMAL:
        return true;
    default:
        return false;
    }
}

}  // namespace

bool IsOmitted(const VARIANT& value) {
    return value.vt == VT_EMPTY || (value.vt == VT_ERROR && value.scode == DISP_E_PARAMNOTFOUND);
}

std::optional<std::wstring> InputTextOf(const VARIANT& argument) {
    Variant storage;
    const VARIANT& value = Dereferenced(argument, storage, kInputTextArgument);
    if (IsOmitted(value)) return std::nullopt;
    if (value.vt != VT_BSTR) throw NotArray(kInputTextArgument);
    return std::wstring(os::ViewOf(value.bstrVal));
}

std::vector<std::wstring> EnvironmentOf(const VARIANT& argument) {
    Variant storage;
    const VARIANT& value = Dereferenced(argument, storage, kEnvironmentArgument);
    if (IsOmitted(value)) return {};
    std::vector<std::wstring> entries = ArrayElementsOf(value, kEnvironmentArgument);
    runner::CheckEnvironment(entries);
    return entries;
}

bool SeparateErrorsOf(const VARIANT& argument) {
    Variant storage;
    const VARIANT& value = Dereferenced(argument, storage, kSeparateErrorsArgument);
    if (IsOmitted(value)) return false;
    if (value.vt != VT_BOOL && value.vt != VT_BSTR && !IsNumber(value.vt)) {
        throw NotArray(kSeparateErrorsArgument);
    }
    // "True"/"False" in any case, whatever the user's language (VARIANT_ALPHABOOL, invariant).
    Variant converted;
    const HRESULT hr = ::VariantChangeTypeEx(converted.get(), const_cast<VARIANT*>(&value),
                                             LOCALE_INVARIANT, VARIANT_ALPHABOOL, VT_BOOL);
    if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
    if (FAILED(hr)) throw NotArray(kSeparateErrorsArgument);
    return converted.value().boolVal != VARIANT_FALSE;
}

}  // namespace component
