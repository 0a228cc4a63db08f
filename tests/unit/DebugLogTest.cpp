#include "FakeSystem.h"
#include "log/DebugLog.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

const std::wstring kLogPath = L"C:\\App\\_debug.log";
const std::string kStamped = "KelvoraCom: Run Time: 9/25/2014 1:57:27 AM; ";

TEST(HomeDir, IsTheExecutablesDirectoryWithOneTrailingBackslash) {
    const struct {
        std::wstring modulePath;
        std::wstring home;
    } cases[] = {
        {L"C:\\App\\morvaneCom.exe", L"C:\\App\\"},
        {L"C:\\morvaneCom.exe", L"C:\\"},
        {L"D:\\Program Files\\Kelvora\\morvaneCom.exe", L"D:\\Program Files\\Kelvora\\"},
        {L"\\\\server\\share\\tools\\morvaneCom.exe", L"\\\\server\\share\\tools\\"},
    };
    for (const auto& c : cases) {
        fake::FakeSystem system;
        system.modulePath = c.modulePath;
        EXPECT_EQ(logging::HomeDir(system), c.home);
    }
}

TEST(DebugLog, FirstEntryCreatesTheFileHoldingExactlyThatEntry) {
    fake::FakeSystem system;
    logging::DebugLog(system).Write(L"[RunCmd] strCmd = notepad.exe");
    ASSERT_EQ(system.files.size(), 1u);
    EXPECT_EQ(system.files.at(kLogPath), kStamped + "[RunCmd] strCmd = notepad.exe\r\n");
}

TEST(DebugLog, AppendsToExistingContentWithoutChangingIt) {
    fake::FakeSystem system;
    system.files[kLogPath] = "earlier line\r\nno line end";
    logging::DebugLog(system).Write(L"one");
    logging::DebugLog(system).Write(L"two");
    EXPECT_EQ(system.files.at(kLogPath),
              "earlier line\r\nno line end" + kStamped + "one\r\n" + kStamped + "two\r\n");
}

TEST(DebugLog, LogFileSitsAtTheDriveRootWithoutADoubledBackslash) {
    fake::FakeSystem system;
    system.modulePath = L"C:\\morvaneCom.exe";
    logging::DebugLog(system).Write(L"x");
    EXPECT_EQ(system.files.count(L"C:\\_debug.log"), 1u);
}

TEST(DebugLog, MessagesAreWrittenAsTheyAre) {
    const struct {
        std::wstring message;
        std::string entry;
    } cases[] = {
        {L"", kStamped + "\r\n"},
        {L"first\nsecond\r\nthird", kStamped + "first\nsecond\r\nthird\r\n"},
        // Outside the code page: the code page's substitute character.
        {L"caf\u00e9 \u4e2d", kStamped + "caf\xe9 ?\r\n"},
        // No look-alikes either: A with macron, L with stroke, infinity, full-width quotation mark.
        {L"\u0100\u0141\u221e\uff02", kStamped + "????\r\n"},
    };
    for (const auto& c : cases) {
        fake::FakeSystem system;
        logging::DebugLog(system).Write(c.message);
        EXPECT_EQ(system.Log(), c.entry);
    }
}

TEST(DebugLog, MidnightShowsTheDateAlone) {
    fake::FakeSystem system;
    system.now = 41907.0;  // 9/25/2014 00:00:00
    logging::DebugLog(system).Write(L"m");
    EXPECT_EQ(system.Log(), "KelvoraCom: Run Time: 9/25/2014; m\r\n");
}

TEST(DebugLog, AFailedWriteIsSwallowed) {
    fake::FakeSystem system;
    system.appendFails = true;
    EXPECT_NO_THROW(logging::DebugLog(system).Write(L"lost"));
    EXPECT_TRUE(system.files.empty());
}

// A message too long to become an entry loses the entry, never the call.
TEST(DebugLog, AMessageTooLongForAnEntryIsLost) {
    fake::FakeSystem system;
    static const wchar_t kText[] = L"x";
    EXPECT_NO_THROW(logging::DebugLog(system).Write(
        std::wstring_view(kText, std::wstring().max_size())));
    EXPECT_TRUE(system.files.empty());
}

TEST(DebugLog, TailEntryIsOneWriteOfHeadAndAnsiBytes) {
    fake::FakeSystem system;
    std::string tail("out\0put\r\n", 9);
    logging::DebugLog(system).WriteWithAnsiTail(L"[RunCmd2] strReturn=", tail);
    EXPECT_EQ(system.Log(), kStamped + "[RunCmd2] strReturn=" + std::string("out\0put\r\n\r\n", 11));
    EXPECT_EQ(std::count(system.calls.begin(), system.calls.end(), "Append"), 1);
}

}  // namespace
