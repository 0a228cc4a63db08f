// A program's environment: the server's with the caller's entries over it, as a block that
// CreateProcessW takes.

#include "FakeProcessApi.h"
#include "runner/Environment.h"
#include "runner/Runner.h"

#include <gtest/gtest.h>

namespace {

using Entries = std::vector<std::wstring>;

constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x800A0005);

// The block's entries, checking that it ends with two zeros and holds nothing else.
Entries EntriesOf(const std::wstring& block) {
    Entries entries;
    EXPECT_GE(block.size(), 2u);
    EXPECT_EQ(block.substr(block.size() - 2), std::wstring(2, L'\0'));
    for (size_t at = 0; at < block.size() && block[at] != L'\0';) {
        entries.emplace_back(block.c_str() + at);
        at += entries.back().size() + 1;
    }
    return entries;
}

std::string Narrow(const Entries& entries) {
    std::string text;
    for (const std::wstring& entry : entries) text += std::string(entry.begin(), entry.end()) + " ";
    return text;
}

TEST(EnvironmentBlock, AppliesTheEntriesOverTheServersAndSortsAsWindowsKeepsIt) {
    const Entries server = {L"=C:=C:\\server", L"Path=C:\\Windows", L"TEMP=C:\\Temp",
                            L"windir=C:\\Windows"};
    struct Case {
        Entries entries;
        Entries block;
    } cases[] = {
        // An override, in place of the server's value.
        {{L"TEMP=D:\\t"}, {L"=C:=C:\\server", L"Path=C:\\Windows", L"TEMP=D:\\t", L"windir=C:\\Windows"}},
        // New names, sorted in without regard to case.
        {{L"ZED=1", L"alpha=2"},
         {L"=C:=C:\\server", L"alpha=2", L"Path=C:\\Windows", L"TEMP=C:\\Temp", L"windir=C:\\Windows", L"ZED=1"}},
        // "NAME=" removes; removing what is not there changes nothing.
        {{L"TEMP=", L"NOPE="}, {L"=C:=C:\\server", L"Path=C:\\Windows", L"windir=C:\\Windows"}},
        // The same name in another case replaces it; the later entry wins.
        {{L"PATH=D:\\bin", L"x=1", L"X=2"},
         {L"=C:=C:\\server", L"PATH=D:\\bin", L"TEMP=C:\\Temp", L"windir=C:\\Windows", L"X=2"}},
        // A value may hold "=".
        {{L"OPT=a=b"}, {L"=C:=C:\\server", L"OPT=a=b", L"Path=C:\\Windows", L"TEMP=C:\\Temp", L"windir=C:\\Windows"}},
        // Unicode order of the upper-case names: "_" (U+005F) after the letters, digits before.
        {{L"_U=1", L"b=2", L"9=3", L"TEMP="},
         {L"9=3", L"=C:=C:\\server", L"b=2", L"Path=C:\\Windows", L"windir=C:\\Windows", L"_U=1"}},
    };
    for (const Case& c : cases) {
        fake::FakeProcessApi system;
        system.serverEnvironment = server;
        EXPECT_EQ(EntriesOf(runner::EnvironmentBlock(system, c.entries)), c.block) << Narrow(c.entries);
        EXPECT_EQ(system.LiveBlocks(), 0u) << "the server's copy is given back";
    }
}

TEST(EnvironmentBlock, AnEmptyEnvironmentIsTwoZeros) {
    fake::FakeProcessApi system;
    system.serverEnvironment = {L"ONLY=1"};
    EXPECT_EQ(runner::EnvironmentBlock(system, {L"only="}), std::wstring(2, L'\0'));
}

TEST(EnvironmentBlock, TheServersEnvironmentUnreadableRaisesTheSystemsError) {
    fake::FakeProcessApi system;
    system.failing = "GetEnvironment";
    system.failError = ERROR_NOT_ENOUGH_MEMORY;
    try {
        runner::EnvironmentBlock(system, {L"A=1"});
        ADD_FAILURE() << "no failure";
    } catch (const runner::RunFailure& failure) {
        EXPECT_EQ(failure.status(), HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
    }
}

TEST(CheckEnvironment, RefusesEntriesWithoutANameOrAnEqualsSign) {
    struct Case {
        Entries entries;
        std::wstring says;  // in the description
    } cases[] = {
        {{L"NOEQUALS"}, L"element 0 of the Environment array is not NAME=value"},
        {{L"OK=1", L"=secret"}, L"element 1 of the Environment array has an empty name"},
        {{L"OK=1", L"", L"B=2"}, L"element 1 of the Environment array is not NAME=value"},
        {{std::wstring(L"A=x\0secret", 10)}, L"element 0 of the Environment array holds a zero"},
    };
    for (const Case& c : cases) {
        try {
            runner::CheckEnvironment(c.entries);
            ADD_FAILURE() << "accepted " << Narrow(c.entries);
        } catch (const runner::RunFailure& failure) {
            EXPECT_EQ(failure.status(), kInvalidArgument);
            EXPECT_NE(failure.description().find(c.says), std::wstring::npos)
                << Narrow({failure.description()});
            EXPECT_EQ(failure.description().find(L"secret"), std::wstring::npos)
                << "a value never shows";
        }
    }
    EXPECT_NO_THROW(runner::CheckEnvironment({L"A=1", L"B=", L"C==", L"D=x=y"}));
}

TEST(EnvironmentNames, NamesOnlyNeverValues) {
    EXPECT_EQ(runner::EnvironmentNames({L"TOKEN=s3cr3t", L"PATH=C:\\x", L"GONE="}),
              L"TOKEN, PATH, GONE");
}

}  // namespace
