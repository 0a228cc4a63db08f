#pragma once
// Where a stream's bytes may be cut so that the pieces, decoded one by one, give exactly the text
// that decoding them whole gives: never inside a character (a UTF-8 sequence, a UTF-16 surrogate
// pair, a double-byte character).

#include "os/ProcessApi.h"
#include "runner/Runner.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace runner {

class WholeCharacters {
public:
    WholeCharacters(os::ProcessApi& system, const Encoding& encoding);

    // How many of `bytes` (which begin where a character begins) make whole characters; the
    // rest waits for what comes after it.
    size_t Prefix(std::string_view bytes) const;

    struct LineStart {
        size_t offset;  // just after the last line end, 0 when there is none
        bool afterCr;   // that line end is a CR, so an LF that comes next still belongs to it
    };
    // Where the line in progress begins in `bytes` (which begin where a character begins).
    LineStart LastLineStart(std::string_view bytes) const;

    // The number of UTF-16 code units that `bytes`, whole characters, decode to.
    size_t TextLength(std::string_view bytes) const;

private:
    enum class Rule {
        AnyByte,       // one byte, one character
        Utf8,
        Utf16,
        LeadBytes,     // double-byte code pages: a lead byte and the byte after it
        AfterLineEnd,  // other multibyte code pages (GB18030, ISO-2022, UTF-7): whole lines only
    };
    static Rule RuleFor(os::ProcessApi& system, const Encoding& encoding);
    size_t Utf8Prefix(std::string_view bytes) const;
    size_t Utf16Prefix(std::string_view bytes) const;
    size_t LeadBytesPrefix(std::string_view bytes) const;

    Encoding encoding_;
    Rule rule_;
    std::array<bool, 256> lead_{};
};

}  // namespace runner
