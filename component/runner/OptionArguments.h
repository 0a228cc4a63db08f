#pragma once
// The optional VARIANT arguments of Run and Start: InputText, Environment, SeparateErrors. Left
// out, they arrive as VT_ERROR DISP_E_PARAMNOTFOUND (scripts, VBA) or VT_EMPTY (a C++ client).
// Each is checked before anything starts; a wrong one is error 5 with a description.

#include <oaidl.h>

#include <optional>
#include <string>
#include <vector>

namespace component {

bool IsOmitted(const VARIANT& value);

// The text for standard input; nothing when left out. Error 5 for anything but text.
std::optional<std::wstring> InputTextOf(const VARIANT& value);

// "NAME=value" entries, from any array a script or program passes (as CommandLine's arrays);
// none when left out. Error 5 for a value that is not an array, or an entry without "=" or
// with an empty name.
std::vector<std::wstring> EnvironmentOf(const VARIANT& value);

// False when left out; True or False as a Boolean, a number (non-zero: True) or the text
// "True"/"False" gives it. Error 5 for anything else (Null, an object, other text).
bool SeparateErrorsOf(const VARIANT& value);

}  // namespace component
