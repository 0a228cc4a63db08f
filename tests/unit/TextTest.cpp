#include "os/Bstr.h"
#include "os/Text.h"

#include <gtest/gtest.h>

#include <climits>
#include <new>

namespace {

// Lengths past what the conversions take, given as views over a small buffer: the length checks
// come before anything is read, so no gigabytes are needed.
const wchar_t kWide[4] = L"abc";
const char kNarrow[4] = "abc";
constexpr size_t kPastInt = static_cast<size_t>(INT_MAX) + 1;

TEST(Text, LengthsPastTheConversionsLimitsAreOutOfMemory) {
    EXPECT_THROW(os::ToAnsi(1252, std::wstring_view(kWide, kPastInt)), std::bad_alloc);
    EXPECT_THROW(os::ToAnsiExactly(1252, std::wstring_view(kWide, kPastInt)), std::bad_alloc);
    EXPECT_THROW(os::AnsiToBstr(1252, std::string_view(kNarrow, kPastInt)), std::bad_alloc);
    // An automation string holds at most 0x7FFFFFF0 bytes.
    EXPECT_THROW(os::Bstr(std::wstring_view(kWide, 0x7FFFFFF0u / 2 + 1)), std::bad_alloc);
    EXPECT_THROW(os::Bstr::OfLength(0xFFFFFFFFu), std::bad_alloc);
}

TEST(Text, AStringPastItsLengthLimitIsOutOfMemoryNotALengthError) {
    const size_t half = std::wstring().max_size() / 2 + 1;
    EXPECT_THROW(os::Concat({std::wstring_view(kWide, half), std::wstring_view(kWide, half)}),
                 std::bad_alloc);
    EXPECT_EQ(os::Concat({L"[RunCmd] strCmd = ", L"x", L""}), L"[RunCmd] strCmd = x");
}

TEST(Text, ExactConversionTellsWhetherEveryCharacterWasCarried) {
    const struct {
        UINT codePage;
        std::wstring text;
        bool exact;
    } cases[] = {
        {1252, L"caf\u00e9 ?*", true},
        {1252, L"\u0416", false},
        {1252, L"\u0100", false},  // best fit would give 'A'
        {932, L"\u65e5\u672c\u0416", true},
        {932, L"\u00e9", false},
        {65001, L"\u0416\U0001F600", true},
        {65001, L"\xdc00", false},
        {1252, L"", true},
    };
    for (const auto& c : cases) {
        const auto converted = os::ToAnsiExactly(c.codePage, c.text);
        EXPECT_EQ(converted.has_value(), c.exact) << c.codePage;
        if (converted) {
            EXPECT_EQ(*converted, os::ToAnsi(c.codePage, c.text)) << c.codePage;
        }
    }
}

}  // namespace
