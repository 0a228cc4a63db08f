// How the runner cuts a stream's bytes into pieces of whole characters and its text into lines,
// against the system's own decoders (under Wine, Wine's code page tables).

#include "FakeProcessApi.h"
#include "runner/Lines.h"
#include "runner/Runner.h"
#include "runner/WholeCharacters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Kind = runner::Encoding::Kind;

runner::Encoding CodePage(UINT codePage) { return runner::Encoding{Kind::CodePage, codePage}; }
const runner::Encoding kUtf16{Kind::Utf16LittleEndian, 1200};

std::wstring Decoded(const runner::Encoding& encoding, std::string_view bytes) {
    return std::wstring(runner::Decode(encoding, bytes).view());
}

// The bytes arriving `pieceSize` at a time, each arrival decoded as far as whole characters
// go, the rest at the end: as a stream's reader hands them to whoever takes its text.
std::wstring DecodedAsTheyArrive(const runner::WholeCharacters& characters,
                                 const runner::Encoding& encoding, std::string_view bytes,
                                 size_t pieceSize) {
    std::wstring text;
    size_t taken = 0;
    for (size_t arrived = pieceSize; arrived < bytes.size(); arrived += pieceSize) {
        const size_t whole = characters.Prefix(bytes.substr(taken, arrived - taken));
        EXPECT_LE(whole, arrived - taken);
        text += Decoded(encoding, bytes.substr(taken, whole));
        taken += whole;
    }
    return text + Decoded(encoding, bytes.substr(taken));
}

std::string Hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : bytes) hex += {digits[byte >> 4], digits[byte & 15], ' '};
    return hex;
}

struct EncodedText {
    runner::Encoding encoding;
    std::string bytes;
};

// Valid text and the invalid sequences a decoder replaces, in each kind of encoding.
std::vector<EncodedText> EncodedTexts() {
    return {
        {CodePage(CP_UTF8), "A\xe2\x82\xac\xf0\x9f\x98\x80\xc3\xa9 z"},  // A € 😀 é
        {CodePage(CP_UTF8), "\xe2\x82" "A\xe2\x82"},                   // cut short, twice
        {CodePage(CP_UTF8), "\x80\x80\xc0\x80\xed\xa0\x80\xf8\xff"},    // stray, overlong, ...
        {CodePage(CP_UTF8), "\xf0\x9f\x98"},                           // cut short at the end
        {kUtf16, std::string("A\0\xac\x20\x3d\xd8\x00\xde", 8)},        // A € 😀
        {kUtf16, std::string("\x3d\xd8" "A\0\x00\xde\x3d\xd8", 8)},     // unpaired surrogates
        {kUtf16, std::string("A\0B", 3)},                              // an odd byte at the end
        {CodePage(932), "A\x82\xa0\x82\xa2 \x88\x9f" "z"},              // A あ い 亜 z
        {CodePage(932), "\x82\x81\x82\x82\x82"},                       // trail bytes valued as leads
        {CodePage(936), "\xd6\xd0\xce\xc4 x"},                         // 中文
        {CodePage(1252), "caf\xe9 \x80\x81\x00"},
        {CodePage(850), "\x82\xe9\r\n"},
    };
}

TEST(WholeCharacters, PiecesDecodedAsTheyArriveGiveTheWholesText) {
    fake::FakeProcessApi system;
    for (const EncodedText& text : EncodedTexts()) {
        const runner::WholeCharacters characters(system, text.encoding);
        const std::wstring whole = Decoded(text.encoding, text.bytes);
        for (size_t pieceSize = 1; pieceSize <= 4; ++pieceSize) {
            EXPECT_EQ(DecodedAsTheyArrive(characters, text.encoding, text.bytes, pieceSize), whole)
                << text.encoding.codePage << ": " << Hex(text.bytes) << "in pieces of " << pieceSize;
        }
    }
}

TEST(WholeCharacters, HoldsBackOnlyACharacterThatIsNotWholeYet) {
    fake::FakeProcessApi system;
    struct Case {
        runner::Encoding encoding;
        std::string bytes;
        size_t whole;
    } cases[] = {
        {CodePage(CP_UTF8), "ab\xe2\x82", 2},
        {CodePage(CP_UTF8), "ab\xe2\x82\xac", 5},
        {CodePage(CP_UTF8), "\xf0\x9f\x98", 0},
        {CodePage(CP_UTF8), "a\x80\x80", 3},  // stray continuation bytes stand alone
        {kUtf16, std::string("A\0B", 3), 2},
        {kUtf16, std::string("A\0\x3d\xd8", 4), 2},  // a high surrogate waits for its pair
        {CodePage(932), "A\x82", 1},
        {CodePage(932), "\x82\x82\x82", 2},  // the second 82 is a trail byte, the third a lead
        {CodePage(1252), "\xe9\x82", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runner::WholeCharacters(system, c.encoding).Prefix(c.bytes), c.whole)
            << c.encoding.codePage << ": " << Hex(c.bytes);
    }
}

// Code pages whose characters are longer than two bytes, or that shift between states, are cut
// after a line feed only. Wine 8 has neither GB18030 (54936) nor ISO-2022-JP (50220): the fake
// says what Windows's GetCPInfo does (MaxCharSize 4 and 5), and the decoding is checked where
// the system has the code page.
TEST(WholeCharacters, OtherMultibyteCodePagesAreCutAfterALineFeed) {
    fake::FakeProcessApi system;
    system.maxCharSizes = {{54936, 4}, {50220, 5}};
    for (const UINT codePage : {54936u, 50220u}) {
        const runner::WholeCharacters characters(system, CodePage(codePage));
        EXPECT_EQ(characters.Prefix("ab\ncd"), 3u) << codePage;
        EXPECT_EQ(characters.Prefix("abcd"), 0u) << codePage;
        if (!::IsValidCodePage(codePage)) continue;
        const std::string bytes = "line\n\x81\x30\x81\x30\nx";  // U+0080 in GB18030
        EXPECT_EQ(DecodedAsTheyArrive(characters, CodePage(codePage), bytes, 1),
                  Decoded(CodePage(codePage), bytes))
            << codePage;
    }
}

TEST(WholeCharacters, TheLineInProgressBeginsAfterTheLastLineEnd) {
    fake::FakeProcessApi system;
    struct Case {
        runner::Encoding encoding;
        std::string bytes;
        size_t offset;
        bool afterCr;
        size_t textLength;  // of the bytes before it
    } cases[] = {
        {CodePage(1252), "one\ntwo", 4, false, 4},
        {CodePage(1252), "one\r\ntwo\r", 9, true, 9},
        {CodePage(1252), "no line end", 0, false, 0},
        {CodePage(CP_UTF8), "\xe2\x82\xac\n\xe2\x82", 4, false, 2},
        {CodePage(932), "\x82\xa0\r\n\x82", 4, false, 3},
        {kUtf16, std::string("a\0\n\0\x0a\x0d", 6), 4, false, 2},  // U+0D0A is no line end
        {kUtf16, std::string("a\0\r\0", 4), 4, true, 2},
    };
    for (const Case& c : cases) {
        const runner::WholeCharacters characters(system, c.encoding);
        const runner::WholeCharacters::LineStart start = characters.LastLineStart(c.bytes);
        EXPECT_EQ(start.offset, c.offset) << Hex(c.bytes);
        EXPECT_EQ(start.afterCr, c.afterCr) << Hex(c.bytes);
        EXPECT_EQ(characters.TextLength(std::string_view(c.bytes).substr(0, start.offset)),
                  c.textLength)
            << Hex(c.bytes);
    }
}

// The pieces one after another, every whole line taken as soon as it is there; at the end
// the last partial line.
std::vector<std::wstring> Split(const std::vector<std::wstring>& pieces) {
    runner::LineSplitter splitter;
    std::vector<std::wstring> lines;
    for (const std::wstring& piece : pieces) {
        splitter.Append(piece);
        while (std::optional<std::wstring> line = splitter.NextLine()) lines.push_back(*line);
    }
    if (!splitter.Empty()) lines.push_back(splitter.TakeRest());
    return lines;
}

std::string Shown(const std::vector<std::wstring>& pieces) {
    std::string shown;
    for (const std::wstring& piece : pieces) {
        shown += "[";
        for (wchar_t c : piece) shown += c == L'\r' ? std::string("\\r") : c == L'\n' ? "\\n" : std::string(1, static_cast<char>(c));
        shown += "]";
    }
    return shown;
}

TEST(LineSplitter, EndsLinesAtCrLfLfAndALoneCr) {
    using Lines = std::vector<std::wstring>;
    struct Case {
        Lines pieces;
        Lines lines;
    } cases[] = {
        {{L"a\r\nb\r\n"}, {L"a", L"b"}},
        {{L"a\nb\n"}, {L"a", L"b"}},
        {{L"a\rb\r"}, {L"a", L"b"}},
        {{L"10%\r20%\r", L"done\r\n"}, {L"10%", L"20%", L"done"}},  // a rewritten progress line
        {{L"a\r", L"\nb\n"}, {L"a", L"b"}},      // CR at a piece's end, its LF in the next
        {{L"a\r", L"", L"\n", L"b"}, {L"a", L"b"}},
        {{L"a\r", L"b"}, {L"a", L"b"}},          // a lone CR after all
        {{L"a\r", L"\r", L"\n"}, {L"a", L""}},   // CR, then CR LF
        {{L"partial"}, {L"partial"}},           // the last line without a line end
        {{L"one\ntwo"}, {L"one", L"two"}},
        {{L"\n\n"}, {L"", L""}},                 // empty lines
        {{L"\r\n\r\n"}, {L"", L""}},
        {{L"\n\r"}, {L"", L""}},
        {{L"a\n\r\nb"}, {L"a", L"", L"b"}},
        {{L"lo", L"ng li", L"ne\n"}, {L"long line"}},
        {{L""}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(Split(c.pieces), c.lines) << Shown(c.pieces);
}

// A pull read takes the rest as it is, but an LF that belongs to a CR already handed out at
// the end of a line goes with that line.
TEST(LineSplitter, TheRestLeavesOutTheLfOfACrAlreadyTaken) {
    runner::LineSplitter splitter;
    splitter.Append(L"a\r");
    EXPECT_EQ(splitter.NextLine(), std::optional<std::wstring>(L"a"));
    EXPECT_TRUE(splitter.Empty());
    splitter.Append(L"\nrest\r");
    EXPECT_EQ(splitter.TakeRest(), L"rest\r");
    splitter.Append(L"\nmore");
    EXPECT_EQ(splitter.TakeRest(), L"\nmore");  // raw text: a CR taken raw keeps nothing back
}

}  // namespace
