#include "bench/Report.h"

#include "bench/Stopwatch.h"

#include <windows.h>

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

void PrintMemory(size_t bytes, size_t before, size_t sampledMax, size_t peak) {
    std::printf("MEMORY %zu %zu %zu %zu\n", bytes, before, sampledMax, peak);
    std::fflush(stdout);
}

std::wstring PatternCommand(const std::wstring& probe, size_t bytes) {
    return L"\"" + probe + L"\" pattern " + std::to_wstring(bytes);
}

std::wstring OneLineCommand(const std::wstring& probe) { return L"\"" + probe + L"\" lines 1 0"; }

void RemoveLog(const std::wstring& directory) {
    ::DeleteFileW((directory + L"\\_debug.log").c_str());
}

}  // namespace bench
