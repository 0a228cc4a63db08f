#pragma once
// The lines the benchmark programs print. scripts/bench.sh keeps the RESULT and MEMORY lines
// and bench/report.awk turns them into the summary; everything else is progress for a reader.
//   RESULT <case> <output bytes> <median seconds> <runs>
//   MEMORY <output bytes> <working set before> <largest sampled working set> <peak working set>

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

// Each run's time for a reader, then the RESULT line with their median.
void PrintResult(const std::string& name, size_t bytes, const std::vector<double>& seconds);
// A run whose output was not what the fixture wrote: no RESULT for that case.
void PrintFailure(const std::string& name, size_t bytes, const std::string& why);
void PrintMemory(size_t bytes, size_t before, size_t sampledMax, size_t peak);

// "\"<probe>\" pattern <bytes>": the fixture writing that many bytes to standard output.
std::wstring PatternCommand(const std::wstring& probe, size_t bytes);
// "\"<probe>\" lines 1 0": the fixture printing one line.
std::wstring OneLineCommand(const std::wstring& probe);

// The debug log beside the given directory's executable; removed between runs (untimed) so
// that a run of 64 MiB captures does not leave hundreds of MiB behind.
void RemoveLog(const std::wstring& directory);

}  // namespace bench
