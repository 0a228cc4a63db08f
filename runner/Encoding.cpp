// The encodings a client may name, and the one decoding of the whole output.

#include "os/ProcessApi.h"
#include "os/Text.h"
#include "runner/Runner.h"

#include <cstring>
#include <cwctype>
#include <new>

namespace runner {

namespace {

// MultiByteToWideChar does not take UTF-16 as a code page; the number names it all the same.
constexpr UINT kUtf16LittleEndianCodePage = 1200;
constexpr wchar_t kReplacement = 0xFFFD;

bool SameName(std::wstring_view given, std::wstring_view name) {
    if (given.size() != name.size()) return false;
    for (size_t i = 0; i < given.size(); ++i) {
        if (std::towlower(given[i]) != name[i]) return false;
    }
    return true;
}

// A decimal number of at most five digits, or 0 when it is not one.
UINT CodePageNumber(std::wstring_view text) {
    if (text.empty() || text.size() > 5) return 0;
    UINT number = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return 0;
        number = number * 10 + static_cast<UINT>(c - L'0');
    }
    return number;
}

Encoding CodePage(UINT codePage) { return Encoding{Encoding::Kind::CodePage, codePage}; }

Encoding Utf16() {
    return Encoding{Encoding::Kind::Utf16LittleEndian, kUtf16LittleEndianCodePage};
}

bool IsHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Surrogates that are not part of a pair become the replacement character, as a decoder of
// the other encodings does with an invalid sequence.
void ReplaceUnpairedSurrogates(wchar_t* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (IsHighSurrogate(text[i]) && i + 1 < length && IsLowSurrogate(text[i + 1])) {
            ++i;
        } else if (IsHighSurrogate(text[i]) || IsLowSurrogate(text[i])) {
            text[i] = kReplacement;
        }
    }
}

os::Bstr DecodeUtf16(std::string_view bytes) {
    const size_t whole = bytes.size() / 2;
    const bool oddByte = bytes.size() % 2 != 0;
    os::Bstr text = os::Bstr::OfLength(whole + (oddByte ? 1 : 0));
    std::memcpy(text.get(), bytes.data(), whole * 2);  // the platform's own byte order
    ReplaceUnpairedSurrogates(text.get(), whole);
    if (oddByte) text.get()[whole] = kReplacement;  // half a character at the end
    return text;
}

}  // namespace

Encoding ParseEncoding(os::ProcessApi& system, std::wstring_view name) {
    if (SameName(name, L"ansi")) return CodePage(system.AnsiCodePage());
    if (SameName(name, L"oem")) return CodePage(system.OemCodePage());
    if (SameName(name, L"utf-8")) return CodePage(CP_UTF8);
    if (SameName(name, L"utf-16")) return Utf16();
    const UINT number = CodePageNumber(name);
    if (number == kUtf16LittleEndianCodePage) return Utf16();
    if (number != 0 && system.IsValidCodePage(number)) return CodePage(number);
    throw RunFailure::InvalidArgument(
        L"Invalid procedure call or argument: unknown encoding \"" + std::wstring(name) +
        L"\" (use \"ansi\", \"oem\", \"utf-8\", \"utf-16\" or a code page number)");
}

os::Bstr Decode(const Encoding& encoding, std::string_view bytes) {
    try {
        if (encoding.kind == Encoding::Kind::Utf16LittleEndian) return DecodeUtf16(bytes);
        // Without MB_ERR_INVALID_CHARS an invalid sequence becomes U+FFFD (or the code page's
        // default character) instead of failing the whole conversion.
        return os::AnsiToBstr(encoding.codePage, bytes);
    } catch (const std::bad_alloc&) {
        throw RunFailure::OutOfMemory();
    }
}

}  // namespace runner
