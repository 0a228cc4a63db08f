#include "bench/Report.h"

#include "bench/Stopwatch.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

namespace bench {

void PrintResult(const std::string& name, size_t bytes, const std::vector<double>& seconds) {
    std::printf("%s %zu bytes, runs:", name.c_str(), bytes);
    for (const double run : seconds) std::printf(" %.4f", run);
    std::printf("\nRESULT %s %zu %.6f %zu\n", name.c_str(), bytes, Median(seconds),
                seconds.size());
    std::fflush(stdout);
}

void PrintFailure(const std::string& name, size_t bytes, const std::string& why) {
    std::printf("FAILED %s %zu: %s\n", name.c_str(), bytes, why.c_str());
    std::fflush(stdout);
}

void CaseRuns::Add(double seconds) {
    if (seconds < 0) failed_ = true;
    seconds_.push_back(seconds);
}

void CaseRuns::Print() const {
    if (failed_) {
        PrintFailure(name_, bytes_, "an output was not the size the fixture wrote");
    } else {
        PrintResult(name_, bytes_, seconds_);
    }
}

void PrintMemory(size_t bytes, size_t before, size_t sampledMax, size_t peak) {
    std::printf("MEMORY %zu %zu %zu %zu\n", bytes, before, sampledMax, peak);
    std::fflush(stdout);
}

void PrintTimeout(const std::string& name, const TimeoutRuns& runs) {
    const std::vector<double>& seconds = runs.returnSeconds;
    const double longest = seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end());
    std::printf("TIMEOUT %s %zu %.6f %.6f %zu %zu %.6f\n", name.c_str(), seconds.size(),
                Median(seconds), longest, runs.goneRightAfter, runs.processesPerTree,
                runs.longestUntilGone);
    std::fflush(stdout);
}

std::wstring PatternCommand(const std::wstring& probe, size_t bytes) {
    return L"\"" + probe + L"\" pattern " + std::to_wstring(bytes);
}

std::wstring FloodCommand(const std::wstring& probe, size_t bytes) {
    return L"\"" + probe + L"\" flood " + std::to_wstring(bytes >> 20);
}

std::string PatternText(size_t bytes) {
    std::string text;
    text.reserve(bytes + 64);
    for (size_t line = 0; text.size() < bytes; ++line) {
        text += std::to_string(line);
        text += ":abcdefghijklmnopqrstuvwxyz\n";
    }
    text.resize(bytes);
    return text;
}

std::wstring OneLineCommand(const std::wstring& probe) { return L"\"" + probe + L"\" lines 1 0"; }

void RemoveLog(const std::wstring& directory) {
    ::DeleteFileW((directory + L"\\_debug.log").c_str());
}

}  // namespace bench
