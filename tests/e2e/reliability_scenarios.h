#pragma once
// The reliability client's scenarios, one per test; each returns the process's exit code.

#include <string>
#include <vector>

namespace reliability {

using Arguments = std::vector<std::wstring>;

int LoadTest(const Arguments& arguments);
int LoadWorker(const Arguments& arguments);
int LogWritersTest(const Arguments& arguments);
int LogColdClient(const Arguments& arguments);
int LeaksTest(const Arguments& arguments);
int FaultsTest(const Arguments& arguments);
int ReadOnlyLogTest(const Arguments& arguments);
int KilledClientTest(const Arguments& arguments);
int KilledClientVictim(const Arguments& arguments);
int BadInputTest(const Arguments& arguments);
int LargeOutputTest(const Arguments& arguments);
int PipesTest(const Arguments& arguments);
int PipesOuterClient(const Arguments& arguments);
int KilledServerTest(const Arguments& arguments);
int KilledServerVictim(const Arguments& arguments);

}  // namespace reliability
