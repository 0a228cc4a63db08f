#pragma once
// The lines the benchmark programs print. scripts/bench.sh keeps the RESULT and MEMORY lines
// and bench/report.awk turns them into the summary; everything else is progress for a reader.
//   RESULT <case> <output bytes> <median seconds> <runs>
//   MEMORY <output bytes> <working set before> <largest sampled working set> <peak working set>
//   LATENCY <case> <calls> <p50 seconds> <p95 seconds> <max seconds> <failed calls>
//   TIMEOUT <case> <runs> <median return seconds> <longest return seconds>
//           <runs whose tree was gone right after> <processes per tree>
//           <longest seconds until a tree was gone, -1 if one outlived the watch>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// Each run's time for a reader, then the RESULT line with their median.
void PrintResult(const std::string& name, size_t bytes, const std::vector<double>& seconds);
// A run whose output was not what the fixture wrote: no RESULT for that case.
void PrintFailure(const std::string& name, size_t bytes, const std::string& why);
// One case's runs; prints RESULT, or FAILED when a run did not capture the whole output (a
// negative time).
class CaseRuns {
public:
    CaseRuns(std::string name, size_t bytes) : name_(std::move(name)), bytes_(bytes) {}
    void Add(double seconds);
    void Print() const;

private:
    std::string name_;
    size_t bytes_;
    std::vector<double> seconds_;
    bool failed_ = false;
};

void PrintMemory(size_t bytes, size_t before, size_t sampledMax, size_t peak);

struct TimeoutRuns {
    std::vector<double> returnSeconds;
    size_t goneRightAfter = 0;
    size_t processesPerTree = 0;  // the most seen in one run
    double longestUntilGone = 0;
};
void PrintTimeout(const std::string& name, const TimeoutRuns& runs);

// "\"<probe>\" pattern <bytes>": the fixture writing that many bytes to standard output.
std::wstring PatternCommand(const std::wstring& probe, size_t bytes);
// The text "pattern <bytes>" writes: numbered lines of the alphabet, cut at that size.
std::string PatternText(size_t bytes);
// "\"<probe>\" flood <MiB>": the fixture writing that many mebibytes of 'z' in 1 MiB writes.
std::wstring FloodCommand(const std::wstring& probe, size_t bytes);
// "\"<probe>\" lines 1 0": the fixture printing one line.
std::wstring OneLineCommand(const std::wstring& probe);

// The debug log beside the given directory's executable; removed between runs (untimed) so
// that a run of 64 MiB captures does not leave hundreds of MiB behind.
void RemoveLog(const std::wstring& directory);

}  // namespace bench
