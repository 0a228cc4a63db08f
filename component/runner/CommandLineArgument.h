#pragma once
// The CommandLine argument of Run and Start as the client gave it: a string, passed exactly; or
// the program and its arguments as an array (VBScript's Array(...), a VBA Variant array, a
// SAFEARRAY of VARIANT or BSTR, by value or by reference), or as a JScript array, which arrives
// as an object whose "length" and numbered elements are read through IDispatch.

#include <oaidl.h>

#include <string>
#include <vector>

namespace component {

// The command line to start. Throws runner::RunFailure: error 5 for anything but text or an
// array of values that read as text (and whatever runner::CommandLineFromArguments refuses).
std::wstring CommandLineOf(const VARIANT& commandLine);

// The elements of an array argument, each as text.
std::vector<std::wstring> ArgumentsOf(const VARIANT& commandLine);

}  // namespace component
