#pragma once
// Conversions between automation text and the system's ANSI code page, and the locale's
// date text. Thin wrappers over the platform's own conversions.

#include "os/Bstr.h"

#include <string>
#include <string_view>

namespace os {

// UTF-16 to the given code page; characters it cannot represent become its substitute.
std::string ToAnsi(UINT codePage, std::wstring_view text);

// Bytes in the given code page to an automation string, decoded in one piece so that no
// double-byte character is split. Zero bytes become U+0000.
Bstr AnsiToBstr(UINT codePage, std::string_view bytes);

// The date in the user's locale, general date form (short date, a space, long time; the date
// alone at exactly midnight).
std::wstring GeneralDateText(DATE date);

}  // namespace os
