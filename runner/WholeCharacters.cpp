#include "runner/WholeCharacters.h"

#include "os/Text.h"

#include <new>

namespace runner {

namespace {

unsigned char At(std::string_view bytes, size_t index) {
    return static_cast<unsigned char>(bytes[index]);
}

bool IsUtf8Continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// How long a sequence that begins with this byte claims to be: a byte that begins none (a stray
// continuation byte, F8..FF) stands alone, as the decoder replaces it alone.
size_t Utf8SequenceLength(unsigned char byte) {
    if (byte >= 0xF0 && byte <= 0xF7) return 4;
    if (byte >= 0xE0 && byte <= 0xEF) return 3;
    if (byte >= 0xC0 && byte <= 0xDF) return 2;
    return 1;
}

wchar_t Utf16Unit(std::string_view bytes, size_t unit) {
    return static_cast<wchar_t>(At(bytes, unit * 2) | (At(bytes, unit * 2 + 1) << 8));
}

bool IsHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }

}  // namespace

WholeCharacters::WholeCharacters(os::ProcessApi& system, const Encoding& encoding)
    : encoding_(encoding), rule_(RuleFor(system, encoding)) {
    if (rule_ != Rule::LeadBytes) return;
    // One question per byte value, asked once: the reader's pieces are scanned against the table.
    for (unsigned value = 0; value < lead_.size(); ++value) {
        lead_[value] =
            system.IsDBCSLeadByteEx(encoding.codePage, static_cast<BYTE>(value)) != FALSE;
    }
}

WholeCharacters::Rule WholeCharacters::RuleFor(os::ProcessApi& system, const Encoding& encoding) {
    if (encoding.kind == Encoding::Kind::Utf16LittleEndian) return Rule::Utf16;
    if (encoding.codePage == CP_UTF8) return Rule::Utf8;
    CPINFO info = {};
    if (!system.GetCPInfo(encoding.codePage, &info)) return Rule::AfterLineEnd;
    if (info.MaxCharSize == 1) return Rule::AnyByte;
    if (info.MaxCharSize == 2) return Rule::LeadBytes;
    return Rule::AfterLineEnd;
}

size_t WholeCharacters::Prefix(std::string_view bytes) const {
    switch (rule_) {
        case Rule::AnyByte:
            return bytes.size();
        case Rule::Utf8:
            return Utf8Prefix(bytes);
        case Rule::Utf16:
            return Utf16Prefix(bytes);
        case Rule::LeadBytes:
            return LeadBytesPrefix(bytes);
        case Rule::AfterLineEnd:
            break;
    }
    const size_t lineEnd = bytes.find_last_of('\n');
    return lineEnd == std::string_view::npos ? 0 : lineEnd + 1;
}

// A byte that is not a continuation byte always begins a character, whatever came before it:
// so a sequence cut short at the end is held back from its first byte, and everything else goes.
size_t WholeCharacters::Utf8Prefix(std::string_view bytes) const {
    const size_t size = bytes.size();
    size_t continuations = 0;
    while (continuations < 3 && continuations < size &&
           IsUtf8Continuation(At(bytes, size - 1 - continuations))) {
        ++continuations;
    }
    if (continuations == size) return size;  // stray continuation bytes, each a character
    const size_t first = size - 1 - continuations;
    return Utf8SequenceLength(At(bytes, first)) > continuations + 1 ? first : size;
}

// Whole code units, and a high surrogate at the end waits for the low one that may follow.
size_t WholeCharacters::Utf16Prefix(std::string_view bytes) const {
    const size_t units = bytes.size() / 2;
    if (units > 0 && IsHighSurrogate(Utf16Unit(bytes, units - 1))) return (units - 1) * 2;
    return units * 2;
}

// A trail byte can have a lead byte's value, so only a walk from a character's start tells them
// apart.
size_t WholeCharacters::LeadBytesPrefix(std::string_view bytes) const {
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t length = lead_[At(bytes, at)] ? 2 : 1;
        if (at + length > bytes.size()) break;
        at += length;
    }
    return at;
}

// CR and LF never occur inside a multibyte character of the code pages Windows decodes (their
// trail bytes start above them), nor as half of a UTF-16 code unit that is not a line end.
WholeCharacters::LineStart WholeCharacters::LastLineStart(std::string_view bytes) const {
    if (rule_ == Rule::Utf16) {
        for (size_t unit = bytes.size() / 2; unit > 0; --unit) {
            const wchar_t c = Utf16Unit(bytes, unit - 1);
            if (c == L'\r' || c == L'\n') return {unit * 2, c == L'\r'};
        }
        return {0, false};
    }
    const size_t lineEnd = bytes.find_last_of("\r\n");
    if (lineEnd == std::string_view::npos) return {0, false};
    return {lineEnd + 1, bytes[lineEnd] == '\r'};
}

size_t WholeCharacters::TextLength(std::string_view bytes) const {
    if (rule_ == Rule::Utf16) return (bytes.size() + 1) / 2;
    try {
        return os::AnsiTextLength(encoding_.codePage, bytes);
    } catch (const std::bad_alloc&) {
        throw RunFailure::OutOfMemory();
    }
}

}  // namespace runner
