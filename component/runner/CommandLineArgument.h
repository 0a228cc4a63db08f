#pragma once
// The CommandLine argument of Run and Start as the client gave it: a string, passed exactly; or
// the program and its arguments as an array (VBScript's Array(...), a VBA Variant array, a
// SAFEARRAY of VARIANT or BSTR, by value or by reference), or as a JScript array, which arrives
// as an object whose "length" and numbered elements are read through IDispatch.

#include "os/Variant.h"
#include "runner/Runner.h"

#include <oaidl.h>

#include <string>
#include <vector>

namespace component {

// The command line to start. Throws runner::RunFailure: error 5 for anything but text or an
// array of values that read as text (and whatever runner::CommandLineFromArguments refuses).
std::wstring CommandLineOf(const VARIANT& commandLine);

// The elements of an array argument, each as text.
std::vector<std::wstring> ArgumentsOf(const VARIANT& commandLine);

// An array argument as its errors name it: "<name> must be <mustBe>".
struct ArrayArgument {
    const wchar_t* name;
    const wchar_t* mustBe;
};
inline constexpr ArrayArgument kCommandLineArgument = {
    L"CommandLine", L"a string or an array of the program and its arguments"};

// Error 5: "Invalid procedure call or argument: <name> must be <mustBe>".
runner::RunFailure NotArray(const ArrayArgument& argument);

// The elements of any array argument in the forms above, each as text (numbers and Booleans in
// their invariant form). Throws runner::RunFailure error 5 for anything else.
std::vector<std::wstring> ArrayElementsOf(const VARIANT& array, const ArrayArgument& argument);

// The value a by-reference argument refers to (VBA passes its variables that way), copied into
// `storage`; the value itself otherwise.
const VARIANT& Dereferenced(const VARIANT& value, os::Variant& storage,
                            const ArrayArgument& argument);

}  // namespace component
