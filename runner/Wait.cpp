#include "runner/Wait.h"

#include "runner/Runner.h"

#include <vector>

namespace runner {

bool WaitForAll(os::ProcessApi& system, const HANDLE* handles, size_t count, DWORD milliseconds) {
    std::vector<HANDLE> made;
    for (size_t i = 0; i < count; ++i) {
        if (handles[i]) made.push_back(handles[i]);
    }
    if (made.empty()) return true;
    const DWORD madeCount = static_cast<DWORD>(made.size());
    const DWORD woken =
        system.WaitForMultipleObjects(madeCount, made.data(), /*bWaitAll=*/TRUE, milliseconds);
    if (woken == WAIT_TIMEOUT) return false;
    if (woken < WAIT_OBJECT_0 + madeCount) return true;
    // WAIT_ABANDONED_0 + n is for mutexes, which these never are; WAIT_FAILED has the reason.
    throw RunFailure::FromWin32(system, system.GetLastError());
}

}  // namespace runner
