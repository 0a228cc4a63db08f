#pragma once
// What the registration switches tell the person who typed them. The server is a program of the
// graphical subsystem, so Windows gives it no console: started from one, it would print nothing.

#include "component/Registration.h"

#include <windows.h>

#include <string>
#include <string_view>

namespace component {

// The reason a registration switch failed, in one line: access denied says what to do instead;
// anything else gives the system's text for the status and the status itself.
std::wstring RegistrationFailureText(bool registering, RegistrationScope scope, HRESULT status);

// Writes the text to standard error: the handle the program was given, else the console of the
// process that started it, if it has one. Nothing happens when there is neither.
void WriteToStandardError(std::wstring_view text);

}  // namespace component
