#include "component/runner/CommandLineArgument.h"

#include "component/ComPtr.h"
#include "os/Bstr.h"
#include "os/Variant.h"
#include "runner/Runner.h"

#include <oleauto.h>

#include <string>

namespace component {

namespace {

using os::Variant;

runner::RunFailure NotCommandLine() {
    return runner::RunFailure::InvalidArgument(
        L"Invalid procedure call or argument: CommandLine must be a string or an array of the "
        L"program and its arguments");
}

runner::RunFailure NotText(size_t index) {
    return runner::RunFailure::InvalidArgument(L"Invalid procedure call or argument: element " +
                                               std::to_wstring(index) +
                                               L" of the CommandLine array is not text");
}

// One element as text: strings as they are, numbers and Booleans as their invariant text
// (so that an argument does not change with the user's locale), an empty value as "".
std::wstring ElementText(const VARIANT& element, size_t index) {
    Variant text;
    const HRESULT hr = ::VariantChangeTypeEx(text.get(), const_cast<VARIANT*>(&element),
                                             LOCALE_INVARIANT, VARIANT_ALPHABOOL, VT_BSTR);
    if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
    if (FAILED(hr) || text.value().vt != VT_BSTR) throw NotText(index);
    return std::wstring(os::ViewOf(text.value().bstrVal));
}

// Unlocks a SAFEARRAY's data for as long as its elements are read.
class ArrayAccess {
public:
    explicit ArrayAccess(SAFEARRAY* array) : array_(array) {
        if (FAILED(::SafeArrayLock(array_))) throw NotCommandLine();
    }
    ArrayAccess(const ArrayAccess&) = delete;
    ArrayAccess& operator=(const ArrayAccess&) = delete;
    ~ArrayAccess() { ::SafeArrayUnlock(array_); }

private:
    SAFEARRAY* array_;
};

std::vector<std::wstring> SafeArrayArguments(SAFEARRAY* array, VARTYPE elementType) {
    if (!array || ::SafeArrayGetDim(array) != 1) throw NotCommandLine();
    LONG lower = 0;
    LONG upper = -1;
    ::SafeArrayGetLBound(array, 1, &lower);
    ::SafeArrayGetUBound(array, 1, &upper);
    const ArrayAccess access(array);
    std::vector<std::wstring> arguments;
    for (LONG index = lower; index <= upper; ++index) {
        void* element = nullptr;
        if (FAILED(::SafeArrayPtrOfIndex(array, &index, &element))) throw NotCommandLine();
        const size_t position = arguments.size();
        if (elementType == VT_BSTR) {
            arguments.emplace_back(os::ViewOf(*static_cast<BSTR*>(element)));
        } else {
            arguments.push_back(ElementText(*static_cast<VARIANT*>(element), position));
        }
    }
    return arguments;
}

// A property of a script's object by name ("length", "0", "1", ...), read through IDispatch.
bool ReadProperty(IDispatch& object, const std::wstring& name, Variant& value) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name.c_str())};
    DISPID id = DISPID_UNKNOWN;
    if (FAILED(object.GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id))) return false;
    DISPPARAMS none = {};
    return SUCCEEDED(object.Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none,
                                   value.get(), /*pExcepInfo=*/nullptr, /*puArgErr=*/nullptr));
}

std::vector<std::wstring> ScriptArrayArguments(IDispatch* object) {
    Variant length;
    if (!object || !ReadProperty(*object, L"length", length)) throw NotCommandLine();
    Variant count;
    if (FAILED(::VariantChangeType(count.get(), length.get(), 0, VT_I4)) ||
        count.value().lVal < 0) {
        throw NotCommandLine();
    }
    std::vector<std::wstring> arguments;
    for (LONG index = 0; index < count.value().lVal; ++index) {
        Variant element;
        // A hole in a sparse array reads as empty, like an element never set.
        ReadProperty(*object, std::to_wstring(index), element);
        arguments.push_back(ElementText(element.value(), static_cast<size_t>(index)));
    }
    return arguments;
}

// The value a by-reference argument refers to (VBA passes its variables that way).
const VARIANT& Dereferenced(const VARIANT& value, Variant& storage) {
    if (!(value.vt & VT_BYREF)) return value;
    const HRESULT hr = ::VariantCopyInd(storage.get(), const_cast<VARIANT*>(&value));
    if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
    if (FAILED(hr)) throw NotCommandLine();
    return storage.value();
}

}  // namespace

std::vector<std::wstring> ArgumentsOf(const VARIANT& commandLine) {
    Variant storage;
    const VARIANT& value = Dereferenced(commandLine, storage);
    if (value.vt == (VT_ARRAY | VT_VARIANT)) return SafeArrayArguments(value.parray, VT_VARIANT);
    if (value.vt == (VT_ARRAY | VT_BSTR)) return SafeArrayArguments(value.parray, VT_BSTR);
    if (value.vt == VT_DISPATCH) return ScriptArrayArguments(value.pdispVal);
    throw NotCommandLine();
}

std::wstring CommandLineOf(const VARIANT& commandLine) {
    Variant storage;
    const VARIANT& value = Dereferenced(commandLine, storage);
    if (value.vt == VT_BSTR) return std::wstring(os::ViewOf(value.bstrVal));
    return runner::CommandLineFromArguments(ArgumentsOf(value));
}

}  // namespace component
