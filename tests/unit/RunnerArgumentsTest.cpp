// The runner's pure parts: quoting an argument list, the encodings, the timeout, decoding.

#include "FakeProcessApi.h"
#include "runner/Runner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x800A0005);

std::string Narrow(std::wstring_view text) { return std::string(text.begin(), text.end()); }

TEST(CommandLineFromArguments, QuotesForTheCRuntimesParser) {
    struct Case {
        std::vector<std::wstring> arguments;
        std::wstring commandLine;
    } cases[] = {
        {{L"prog"}, L"prog"},
        {{L"C:\\Program Files\\app.exe", L"x"}, L"\"C:\\Program Files\\app.exe\" x"},
        {{L"prog", L"a b", L"tab\there"}, L"prog \"a b\" \"tab\there\""},
        {{L"prog", L""}, L"prog \"\""},
        {{L"prog", L"say \"hi\""}, L"prog \"say \\\"hi\\\"\""},
        {{L"prog", L"\""}, L"prog \\\""},
        {{L"prog", L"C:\\dir\\"}, L"prog C:\\dir\\"},               // unquoted: stay literal
        {{L"prog", L"C:\\my dir\\"}, L"prog \"C:\\my dir\\\\\""},  // doubled before the quote
        {{L"prog", L"a\\\\\"b"}, L"prog a\\\\\\\\\\\"b"},          // 2 backslashes + quote: 5 + quote
        {{L"prog", L"\\\\server\\share"}, L"prog \\\\server\\share"},
        {{L"prog", L"Привет 日本"}, L"prog \"Привет 日本\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runner::CommandLineFromArguments(c.arguments), c.commandLine)
            << Narrow(c.commandLine);
    }
}

TEST(CommandLineFromArguments, RefusesBatchFilesAndImpossiblePrograms) {
    const std::vector<std::wstring> refused = {
        L"run.bat",    L"RUN.CMD",        L"C:\\x y\\run.Bat", L"run.bat.",     L"run.cmd . .",
        L"run.bat ",   L"run.bat::$DATA", L"dir/run.cmd",      L"",             L"pro\"g.exe",
    };
    for (const std::wstring& program : refused) {
        try {
            runner::CommandLineFromArguments({program, L"arg"});
            ADD_FAILURE() << "accepted " << Narrow(program);
        } catch (const runner::RunFailure& failure) {
            EXPECT_EQ(failure.status(), kInvalidArgument) << Narrow(program);
            EXPECT_FALSE(failure.description().empty());
        }
    }
    EXPECT_THROW(runner::CommandLineFromArguments({}), runner::RunFailure);
    // Only the program's own name counts.
    EXPECT_EQ(runner::CommandLineFromArguments({L"C:\\a.bat\\prog.exe", L"x.bat"}),
              L"C:\\a.bat\\prog.exe x.bat");
    EXPECT_EQ(runner::CommandLineFromArguments({L"batch.exe"}), L"batch.exe");
}

TEST(ParseEncoding, NamesAndCodePageNumbers) {
    fake::FakeProcessApi system;
    using Kind = runner::Encoding::Kind;
    struct Case {
        std::wstring name;
        Kind kind;
        UINT codePage;
    } cases[] = {
        {L"ansi", Kind::CodePage, 1252},          {L"ANSI", Kind::CodePage, 1252},
        {L"oem", Kind::CodePage, 850},            {L"Oem", Kind::CodePage, 850},
        {L"utf-8", Kind::CodePage, CP_UTF8},      {L"UTF-8", Kind::CodePage, CP_UTF8},
        {L"utf-16", Kind::Utf16LittleEndian, 1200}, {L"1200", Kind::Utf16LittleEndian, 1200},
        {L"932", Kind::CodePage, 932},            {L"65001", Kind::CodePage, CP_UTF8},
        {L"00850", Kind::CodePage, 850},
    };
    for (const Case& c : cases) {
        const runner::Encoding encoding = runner::ParseEncoding(system, c.name);
        EXPECT_EQ(encoding.kind, c.kind) << Narrow(c.name);
        EXPECT_EQ(encoding.codePage, c.codePage) << Narrow(c.name);
    }
    for (const wchar_t* name : {L"", L"utf8", L"latin1", L"12345", L"0", L"-850", L"850 ",
                                     L"1252x", L"999999"}) {
        try {
            runner::ParseEncoding(system, name);
            ADD_FAILURE() << "accepted " << Narrow(name);
        } catch (const runner::RunFailure& failure) {
            EXPECT_EQ(failure.status(), kInvalidArgument);
            EXPECT_NE(failure.description().find(L"encoding"), std::wstring::npos);
        }
    }
}

TEST(TimeoutFromSeconds, ZeroIsNoneFractionsCountNegativesAreRefused) {
    EXPECT_EQ(runner::TimeoutFromSeconds(0), INFINITE);
    EXPECT_EQ(runner::TimeoutFromSeconds(1), 1000u);
    EXPECT_EQ(runner::TimeoutFromSeconds(0.25), 250u);
    EXPECT_EQ(runner::TimeoutFromSeconds(0.0001), 1u);  // still a limit
    // Milliseconds in a DWORD end at 49.7 days: the longest finite wait stays one, and anything
    // longer is none, never a short limit wrapped round.
    EXPECT_EQ(runner::TimeoutFromSeconds(4294967.25), 4294967250u);
    EXPECT_EQ(runner::TimeoutFromSeconds(4294967.5), INFINITE);
    EXPECT_EQ(runner::TimeoutFromSeconds(4294968), INFINITE);
    EXPECT_EQ(runner::TimeoutFromSeconds(1e12), INFINITE);
    EXPECT_EQ(runner::TimeoutFromSeconds(std::numeric_limits<double>::infinity()), INFINITE);
    for (double refused : {-1.0, -0.001, std::nan("")}) {
        try {
            runner::TimeoutFromSeconds(refused);
            ADD_FAILURE() << refused;
        } catch (const runner::RunFailure& failure) {
            EXPECT_EQ(failure.status(), kInvalidArgument);
        }
    }
}

TEST(Decode, Utf16KeepsZerosAndReplacesWhatIsNotACharacter) {
    const runner::Encoding utf16{runner::Encoding::Kind::Utf16LittleEndian, 1200};
    struct Case {
        std::string bytes;
        std::wstring text;
    } cases[] = {
        {std::string("A\0\0\0B\0", 6), std::wstring(L"A\0B", 3)},
        {std::string("A\0B", 3), L"A\ufffd"},
        {std::string("\x3d\xd8\x00\xde", 4), L"\U0001F600"},           // a pair stays
        {std::string("\x3d\xd8" "A\0", 4), L"\ufffdA"},                // a lone high surrogate
        {std::string("\x00\xdeZ\0", 4), L"\ufffdZ"},                   // a lone low surrogate
        {std::string(), L""},
    };
    for (const Case& c : cases) {
        const os::Bstr text = runner::Decode(utf16, c.bytes);
        EXPECT_NE(text.get(), nullptr);
        EXPECT_EQ(text.view(), c.text) << c.bytes.size();
    }
}

TEST(RunFailure, CarriesTheSystemsStatusAndText) {
    fake::FakeProcessApi system;
    const runner::RunFailure failure = runner::RunFailure::FromWin32(system, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(failure.status(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(failure.description(), L"System message 2.");
    EXPECT_EQ(runner::RunFailure::OutOfMemory().status(), static_cast<HRESULT>(0x800A0007));
    EXPECT_EQ(runner::RunFailure::OutOfMemory().description(), L"Out of memory");
}

}  // namespace
