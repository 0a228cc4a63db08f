#pragma once
// Case 11: what a program that runs and does nothing costs the server, held by one client with
// many others. The server's address space (reserved and committed, from a walk of its regions),
// its resident memory and its threads are read from outside its process before the first
// program and at each count; the cost per program is the growth divided by the count.

#include <string>
#include <vector>

namespace bench {

// PROBE is the fixture's Windows path; `counts` rise (e.g. 100, 1000). With `advised`, each
// process object also has one sink of this client's advised, at rest (case 15).
int ProgramsAtOnce(const std::wstring& probe, const std::vector<size_t>& counts,
                   bool advised = false);
// Case 16: the server's largest working set while a program writes MIB mebibytes of short lines,
// with no sink, then with one sink whose first call does not return until the program has ended
// (a client that stops dispatching).
int StalledSink(const std::wstring& probe, size_t mebibytes);

}  // namespace bench
