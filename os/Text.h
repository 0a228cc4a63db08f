#pragma once
// Conversions between automation text and the system's ANSI code page, and the locale's
// date text. Thin wrappers over the platform's own conversions. A result too large for a string
// (or for the int lengths the conversions take) throws std::bad_alloc, never std::length_error.

#include "os/Bstr.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace os {

// UTF-16 to the given code page; characters it cannot represent become its substitute.
std::string ToAnsi(UINT codePage, std::wstring_view text);

// UTF-16 to the given code page, or nothing when any character has no representation of its own
// there (it would become the substitute, which is no better than a look-alike in a command line).
std::optional<std::string> ToAnsiExactly(UINT codePage, std::wstring_view text);

// Bytes in the given code page to an automation string, decoded in one piece so that no
// double-byte character is split. Zero bytes become U+0000.
Bstr AnsiToBstr(UINT codePage, std::string_view bytes);

// How many UTF-16 code units AnsiToBstr would give for these bytes, without making the text.
size_t AnsiTextLength(UINT codePage, std::string_view bytes);

// The system's message text for an error code (FormatMessage), without the trailing line break;
// empty when the system has none.
std::wstring SystemMessageText(DWORD code);

// The pieces one after another.
std::wstring Concat(std::initializer_list<std::wstring_view> pieces);

// The date in the user's locale, general date form (short date, a space, long time; the date
// alone at exactly midnight).
std::wstring GeneralDateText(DATE date);

}  // namespace os
