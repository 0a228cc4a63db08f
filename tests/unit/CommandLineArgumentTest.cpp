// The CommandLine argument of the class morvaneRunner as clients hand it over: strings passed
// exactly, arrays of every form (SAFEARRAYs of VARIANT or BSTR, by reference, any lower bound, a
// script's array object read through IDispatch) and what is refused with error 5.
#include "component/runner/CommandLineArgument.h"

#include "os/Bstr.h"
#include "os/Variant.h"
#include "runner/Runner.h"

#include <gtest/gtest.h>

#include <oleauto.h>

#include <cstdlib>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x800A0005);

using os::Variant;

void SetText(VARIANT& value, std::wstring_view text) {
    ::VariantClear(&value);
    value.vt = VT_BSTR;
    value.bstrVal = os::Bstr(text).Detach();
}

// A one-dimensional SAFEARRAY of VARIANTs holding copies of the given values.
void SetArray(Variant& target, std::vector<VARIANT> elements, LONG lowerBound = 0) {
    SAFEARRAYBOUND bound = {static_cast<ULONG>(elements.size()), lowerBound};
    SAFEARRAY* array = ::SafeArrayCreate(VT_VARIANT, 1, &bound);
    for (size_t i = 0; i < elements.size(); ++i) {
        LONG index = lowerBound + static_cast<LONG>(i);
        ::SafeArrayPutElement(array, &index, &elements[i]);
        ::VariantClear(&elements[i]);
    }
    ::VariantClear(target.get());
    target.get()->vt = VT_ARRAY | VT_VARIANT;
    target.get()->parray = array;
}

VARIANT Text(std::wstring_view text) {
    VARIANT value;
    ::VariantInit(&value);
    SetText(value, text);
    return value;
}

VARIANT Of(VARTYPE type, double number = 0) {
    VARIANT value;
    ::VariantInit(&value);
    value.vt = type;
    if (type == VT_I4) value.lVal = static_cast<LONG>(number);
    if (type == VT_R4) value.fltVal = static_cast<float>(number);
    if (type == VT_R8) value.dblVal = number;
    if (type == VT_CY) value.cyVal.int64 = static_cast<LONGLONG>(number * 10000);
    if (type == VT_BOOL) value.boolVal = number != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return value;
}

HRESULT StatusOf(const VARIANT& commandLine) {
    try {
        component::CommandLineOf(commandLine);
        return S_OK;
    } catch (const runner::RunFailure& failure) {
        return failure.status();
    }
}

// A script's array as JScript hands it over: an object with "length" and numbered properties.
class ScriptArray final : public IDispatch {
public:
    explicit ScriptArray(std::map<std::wstring, std::wstring> properties)
        : properties_(std::move(properties)) {
        for (const auto& property : properties_) names_.push_back(property.first);
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (riid != IID_IUnknown && riid != IID_IDispatch) return E_NOINTERFACE;
        *object = this;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID,
                                            DISPID* ids) override {
        for (size_t i = 0; i < names_.size(); ++i) {
            if (names_[i] == names[0]) {
                ids[0] = static_cast<DISPID>(i + 1);
                return S_OK;
            }
        }
        ids[0] = DISPID_UNKNOWN;
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS*,
                                     VARIANT* result, EXCEPINFO*, UINT*) override {
        if (!(flags & DISPATCH_PROPERTYGET) || id < 1 || id > static_cast<DISPID>(names_.size()))
            return DISP_E_MEMBERNOTFOUND;
        SetText(*result, properties_.at(names_[static_cast<size_t>(id - 1)]));
        return S_OK;
    }

private:
    std::map<std::wstring, std::wstring> properties_;
    std::vector<std::wstring> names_;
};

TEST(CommandLineArgument, StringIsPassedExactly) {
    const std::wstring line = L"  \"C:\\Program Files\\x.exe\"  \"a\\\" b\" \u0416\u65E5 ";
    Variant value;
    SetText(*value.get(), line);
    EXPECT_EQ(component::CommandLineOf(*value), line);

    os::Bstr text(line);
    BSTR variable = text.get();
    Variant reference;
    reference.get()->vt = VT_BSTR | VT_BYREF;  // as VBA passes a String variable
    reference.get()->pbstrVal = &variable;
    EXPECT_EQ(component::CommandLineOf(*reference), line);
    reference.get()->vt = VT_EMPTY;

    Variant null;
    null.get()->vt = VT_BSTR;  // a null BSTR is the empty string
    EXPECT_EQ(component::CommandLineOf(*null), L"");
}

TEST(CommandLineArgument, ArrayBecomesQuotedArguments) {
    const std::vector<std::wstring> arguments = {L"C:\\my tools\\x.exe", L"a b", L"q\"uote",
                                                 L"trail\\", L""};
    std::vector<VARIANT> elements;
    for (const std::wstring& argument : arguments) elements.push_back(Text(argument));
    Variant array;
    SetArray(array, elements);
    EXPECT_EQ(component::ArgumentsOf(*array), arguments);
    EXPECT_EQ(component::CommandLineOf(*array), runner::CommandLineFromArguments(arguments));
}

// The user locale's decimal separator, as the conversions with LOCALE_USER_DEFAULT use it.
std::string UserDecimalSeparator() {
    wchar_t separator[8] = {};
    ::GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, separator, 8);
    return std::string(separator, separator + std::wcslen(separator));
}

TEST(CommandLineArgument, ArrayFormsAndElementTypes) {
    // tests/unit/CMakeLists.txt runs this case again under a user locale with a decimal comma
    // (Wine takes it from LC_ALL) and says which separator that locale must have.
    if (const char* separator = std::getenv("MORVANE_USER_DECIMAL")) {
        ASSERT_EQ(UserDecimalSeparator(), separator) << "the user locale this run needs";
    }
    // Numbers in the invariant form (no locale's decimal comma), Booleans as words, Empty as "".
    Variant array;
    SetArray(array, {Text(L"x.exe"), Of(VT_I4, 42), Of(VT_R8, 1.5), Of(VT_R8, -0.25),
                     Of(VT_R4, 2.5), Of(VT_CY, 1.25), Of(VT_BOOL, 1), Of(VT_EMPTY)},
             /*lowerBound=*/1);
    const std::vector<std::wstring> expected = {L"x.exe", L"42",   L"1.5",  L"-0.25",
                                                L"2.5",   L"1.25", L"True", L""};
    EXPECT_EQ(component::ArgumentsOf(*array), expected);

    Variant reference;  // VT_BYREF | VT_VARIANT pointing at the array, as VBA passes a Variant
    reference.get()->vt = VT_VARIANT | VT_BYREF;
    reference.get()->pvarVal = array.get();
    EXPECT_EQ(component::ArgumentsOf(*reference), expected);
    reference.get()->vt = VT_EMPTY;

    SAFEARRAYBOUND bound = {2, 0};
    Variant strings;  // a SAFEARRAY of BSTR, as C++ clients make it
    strings.get()->vt = VT_ARRAY | VT_BSTR;
    strings.get()->parray = ::SafeArrayCreate(VT_BSTR, 1, &bound);
    for (LONG index : {0L, 1L}) {
        os::Bstr text(index == 0 ? L"y.exe" : L"z");
        ::SafeArrayPutElement(strings.get()->parray, &index, text.get());
    }
    EXPECT_EQ(component::ArgumentsOf(*strings), (std::vector<std::wstring>{L"y.exe", L"z"}));
}

TEST(CommandLineArgument, ScriptArrayIsReadThroughItsProperties) {
    ScriptArray array({{L"length", L"3"}, {L"0", L"x.exe"}, {L"2", L"last"}});  // "1" is a hole
    Variant value;
    value.get()->vt = VT_DISPATCH;
    value.get()->pdispVal = &array;
    EXPECT_EQ(component::ArgumentsOf(*value), (std::vector<std::wstring>{L"x.exe", L"", L"last"}));
    value.get()->vt = VT_EMPTY;
}

TEST(CommandLineArgument, RefusedWithError5) {
    Variant number;
    *number.get() = Of(VT_I4, 7);
    Variant nothing;
    nothing.get()->vt = VT_NULL;
    Variant nullObject;
    nullObject.get()->vt = VT_DISPATCH;
    Variant nullElement;
    SetArray(nullElement, {Text(L"x.exe"), Of(VT_NULL)});
    Variant empty;
    SetArray(empty, {});
    Variant batch;
    SetArray(batch, {Text(L"C:\\x\\Build.Bat"), Text(L"a")});
    SAFEARRAYBOUND bounds[2] = {{1, 0}, {1, 0}};
    Variant twoDimensional;
    twoDimensional.get()->vt = VT_ARRAY | VT_VARIANT;
    twoDimensional.get()->parray = ::SafeArrayCreate(VT_VARIANT, 2, bounds);
    ScriptArray noLength(std::map<std::wstring, std::wstring>{{L"0", L"x.exe"}});
    ScriptArray badLength({{L"length", L"many"}, {L"0", L"x.exe"}});
    Variant noLengthObject;
    noLengthObject.get()->vt = VT_DISPATCH;
    noLengthObject.get()->pdispVal = &noLength;
    Variant badLengthObject;
    badLengthObject.get()->vt = VT_DISPATCH;
    badLengthObject.get()->pdispVal = &badLength;

    const struct {
        const char* what;
        const VARIANT& value;
    } cases[] = {
        {"a number", *number},          {"Null", *nothing},
        {"a null object", *nullObject}, {"a Null element", *nullElement},
        {"an empty array", *empty},     {"a batch file as the program", *batch},
        {"two dimensions", *twoDimensional}, {"an object without length", *noLengthObject},
        {"a length that is no number", *badLengthObject},
    };
    for (const auto& each : cases) EXPECT_EQ(StatusOf(each.value), kInvalidArgument) << each.what;
    noLengthObject.get()->vt = VT_EMPTY;
    badLengthObject.get()->vt = VT_EMPTY;
}

}  // namespace
