#pragma once
// What the runner's tests share: a log that keeps its entries, and the fixture programs' paths.

#include "FakeProcessApi.h"
#include "log/LogSink.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <windows.h>

#include <string>
#include <vector>

namespace runner_test {

class CollectingLog : public logging::LogSink {
public:
    void Write(std::wstring_view message) override { entries.emplace_back(message); }
    void WriteWithAnsiTail(std::wstring_view head, std::string& tail) override {
        entries.emplace_back(std::wstring(head) + std::wstring(tail.begin(), tail.end()));
    }
    std::vector<std::wstring> entries;
};

// build/fixtures/<name>.exe, found from this test program's place in build/tests/unit.
inline std::wstring FixturePath(const std::wstring& name) {
    wchar_t path[MAX_PATH * 4] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    std::wstring directory(path);
    for (int up = 0; up < 3; ++up) directory.resize(directory.find_last_of(L"\\/"));
    return directory + L"\\fixtures\\" + name + L".exe";
}

// Everything the runner opened through the fake is closed again.
inline void ExpectNothingLeft(const fake::FakeProcessApi& system) {
    EXPECT_TRUE(system.OpenFakeHandles().empty());
    EXPECT_EQ(system.LiveBlocks(), 0u);
}

// Where a call stands among those the fake recorded (their count when it is not there).
inline size_t IndexOf(const fake::FakeProcessApi& system, const std::string& call) {
    const std::vector<std::string> calls = system.Calls();
    return static_cast<size_t>(std::find(calls.begin(), calls.end(), call) - calls.begin());
}

}  // namespace runner_test
