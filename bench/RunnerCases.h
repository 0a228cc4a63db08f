#pragma once
// The second class (morvaneRunner) beside the first one's RunCmd2, in the same server and the
// same run of the benchmark:
//   case 6  Run of a large output through COM against RunCmd2 of the same output
//   case 7  a second client's EnginePath while the first client's Run (or RunCmd2) streams;
//           7b the same with the output written 1 MiB at a time
//   case 8  a warm Run of one line against a warm RunCmd2 of it
//   case 9  a 60-second program with a grandchild, Run with a 1-second timeout: when Run comes
//           back and whether the program's tree is gone
// Each returns the exit code of morvane_bench: 0 when every run could be measured.

#include <cstddef>
#include <string>

namespace bench {

int RunnerThroughput(const std::wstring& probe, const std::wstring& serverHome, size_t bytes,
                     size_t runs);
// How the fixture writes the streamed output. Under Wine a pipe's data passes through the
// wineserver, which serves every process of the prefix one request at a time: a single 64 MiB
// write holds up everybody's requests for a while, the server's message wait among them.
enum class Writes {
    One,        // "pattern": the whole output in one WriteFile, as the other cases
    Mebibytes,  // "flood": 1 MiB per WriteFile, as most programs write
};
int StreamingLatency(const std::wstring& probe, const std::wstring& serverHome, size_t bytes,
                     size_t runs, Writes writes);
int RunnerRoundTrip(const std::wstring& probe, const std::wstring& serverHome, size_t runs);
int TimeoutTree(const std::wstring& probe, const std::wstring& serverHome, size_t runs);

}  // namespace bench
