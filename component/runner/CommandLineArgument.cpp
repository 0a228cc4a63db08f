#include "component/runner/CommandLineArgument.h"

#include "component/ComPtr.h"
#include "os/Bstr.h"
#include "os/Variant.h"
#include "runner/Runner.h"

#include <oleauto.h>

#include <string>

namespace component {

runner::RunFailure NotArray(const ArrayArgument& argument) {
    return runner::RunFailure::InvalidArgument(L"Invalid procedure call or argument: " +
                                               std::wstring(argument.name) + L" must be " +
                                               argument.mustBe);
}

namespace {

using os::Variant;

runner::RunFailure NotText(const ArrayArgument& argument, size_t index) {
    return runner::RunFailure::InvalidArgument(L"Invalid procedure call or argument: element " +
                                               std::to_wstring(index) + L" of the " +
                                               argument.name + L" array is not text");
}

// One element as text: strings as they are, numbers and Booleans as their invariant text
// (so that an argument does not change with the user's locale), an empty value as "".
std::wstring ElementText(const VARIANT& element, const ArrayArgument& argument, size_t index) {
    Variant text;
    const HRESULT hr = ::VariantChangeTypeEx(text.get(), const_cast<VARIANT*>(&element),
                                             LOCALE_INVARIANT, VARIANT_ALPHABOOL, VT_BSTR);
    if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
    if (FAILED(hr) || text.value().vt != VT_BSTR) throw NotText(argument, index);
    return std::wstring(os::ViewOf(text.value().bstrVal));
}

// Unlocks a SAFEARRAY's data for as long as its elements are read.
class ArrayAccess {
public:
    ArrayAccess(SAFEARRAY* array, const ArrayArgument& argument) : array_(array) {
        if (FAILED(::SafeArrayLock(array_))) throw NotArray(argument);
    }
    ArrayAccess(const ArrayAccess&) = delete;
    ArrayAccess& operator=(const ArrayAccess&) = delete;
    ~ArrayAccess() { ::SafeArrayUnlock(array_); }

private:
    SAFEARRAY* array_;
};

std::vector<std::wstring> SafeArrayArguments(SAFEARRAY* array, VARTYPE elementType,
                                            const ArrayArgument& argument) {
    if (!array || ::SafeArrayGetDim(array) != 1) throw NotArray(argument);
    LONG lower = 0;
    LONG upper = -1;
    ::SafeArrayGetLBound(array, 1, &lower);
    ::SafeArrayGetUBound(array, 1, &upper);
    const ArrayAccess access(array, argument);
    std::vector<std::wstring> arguments;
    for (LONG index = lower; index <= upper; ++index) {
        void* element = nullptr;
        if (FAILED(::SafeArrayPtrOfIndex(array, &index, &element))) throw NotArray(argument);
        const size_t position = arguments.size();
        if (elementType == VT_BSTR) {
            arguments.emplace_back(os::ViewOf(*static_cast<BSTR*>(element)));
        } else {
            arguments.push_back(ElementText(*static_cast<VARIANT*>(element), argument, position));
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

std::vector<std::wstring> ScriptArrayArguments(IDispatch* object, const ArrayArgument& argument) {
    Variant length;
    if (!object || !ReadProperty(*object, L"length", length)) throw NotArray(argument);
    Variant count;
    if (FAILED(::VariantChangeType(count.get(), length.get(), 0, VT_I4)) ||
        count.value().lVal < 0) {
        throw NotArray(argument);
    }
    std::vector<std::wstring> arguments;
    for (LONG index = 0; index < count.value().lVal; ++index) {
        Variant element;
        // A hole in a sparse array reads as empty, like an element never set.
        ReadProperty(*object, std::to_wstring(index), element);
        arguments.push_back(ElementText(element.value(), argument, static_cast<size_t>(index)));
    }
    return arguments;
}

// The value a by-reference argument refers to (VBA passes its variables that way).
}  // namespace

const VARIANT& Dereferenced(const VARIANT& value, Variant& storage, const ArrayArgument& argument) {
    if (!(value.vt & VT_BYREF)) return value;
    const HRESULT hr = ::VariantCopyInd(storage.get(), const_cast<VARIANT*>(&value));
    if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
    if (FAILED(hr)) throw NotArray(argument);
    return storage.value();
}

std::vector<std::wstring> ArrayElementsOf(const VARIANT& array, const ArrayArgument& argument) {
    Variant storage;
    const VARIANT& value = Dereferenced(array, storage, argument);
    if (value.vt == (VT_ARRAY | VT_VARIANT)) {
        return SafeArrayArguments(value.parray, VT_VARIANT, argument);
    }
    if (value.vt == (VT_ARRAY | VT_BSTR)) return SafeArrayArguments(value.parray, VT_BSTR, argument);
    if (value.vt == VT_DISPATCH) return ScriptArrayArguments(value.pdispVal, argument);
    throw NotArray(argument);
}

std::vector<std::wstring> ArgumentsOf(const VARIANT& commandLine) {
    return ArrayElementsOf(commandLine, kCommandLineArgument);
}

std::wstring CommandLineOf(const VARIANT& commandLine) {
    Variant storage;
    const VARIANT& value = Dereferenced(commandLine, storage, kCommandLineArgument);
    if (value.vt == VT_BSTR) return std::wstring(os::ViewOf(value.bstrVal));
    return runner::CommandLineFromArguments(ArgumentsOf(value));
}

}  // namespace component
