#pragma once
// Case 11: what a program that runs and does nothing costs the server, held by one client with
// many others. The server's address space (reserved and committed, from a walk of its regions),
// its resident memory and its threads are read from outside its process before the first
// program and at each count; the cost per program is the growth divided by the count.

#include <string>
#include <vector>

namespace bench {

// PROBE is the fixture's Windows path; `counts` rise (e.g. 100, 1000).
int ProgramsAtOnce(const std::wstring& probe, const std::vector<size_t>& counts);

}  // namespace bench
