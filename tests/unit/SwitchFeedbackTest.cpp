// The line a failed registration switch prints.

#include "component/SwitchFeedback.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using component::RegistrationFailureText;
using component::RegistrationScope;

struct AccessCase {
    bool registering;
    RegistrationScope scope;
    HRESULT status;
    const wchar_t* expected;
};

TEST(RegistrationFailureText, AccessDeniedSaysWhatToDoInstead) {
    const AccessCase cases[] = {
        {true, RegistrationScope::Machine, E_ACCESSDENIED,
         L"morvaneCom.exe /RegServer: access denied: run it elevated, or use /RegServerPerUser (0x80070005)\r\n"},
        // What RegisterTypeLib answers when it cannot write the machine's classes.
        {true, RegistrationScope::Machine, TYPE_E_REGISTRYACCESS,
         L"morvaneCom.exe /RegServer: access denied: run it elevated, or use /RegServerPerUser (0x8002801C)\r\n"},
        {false, RegistrationScope::Machine, E_ACCESSDENIED,
         L"morvaneCom.exe /UnRegServer: access denied: run it elevated, or use /UnRegServerPerUser (0x80070005)\r\n"},
        {true, RegistrationScope::User, E_ACCESSDENIED,
         L"morvaneCom.exe /RegServerPerUser: access denied (0x80070005)\r\n"},
    };
    for (const AccessCase& c : cases) {
        EXPECT_EQ(RegistrationFailureText(c.registering, c.scope, c.status), c.expected);
    }
}

TEST(RegistrationFailureText, AnyOtherFailureGivesTheSystemsTextAndTheStatus) {
    const std::wstring text = RegistrationFailureText(
        false, RegistrationScope::User, HRESULT_FROM_WIN32(ERROR_CHILD_MUST_BE_VOLATILE));
    const std::wstring head = L"morvaneCom.exe /UnRegServerPerUser: ";
    const std::wstring tail = L" (0x800703FD)\r\n";
    ASSERT_GT(text.size(), head.size() + tail.size()) << "no system text in: " << text;
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    const std::wstring message = text.substr(head.size(), text.size() - head.size() - tail.size());
    EXPECT_EQ(message.find_first_of(L"\r\n"), std::wstring::npos) << "one line: " << text;
    EXPECT_NE(message, L"unknown error");
}

TEST(RegistrationFailureText, AStatusTheSystemHasNoTextForIsStillShown) {
    EXPECT_EQ(RegistrationFailureText(true, RegistrationScope::User, static_cast<HRESULT>(0xA0047777)),
              L"morvaneCom.exe /RegServerPerUser: unknown error (0xA0047777)\r\n");
}

}  // namespace
