#pragma once
// Waiting for a program's end on the calling thread alone. The runner's calls each arrive on a
// thread of their own (a multithreaded apartment), so a plain wait holds up no other client.

#include "os/ProcessApi.h"

#include <cstddef>

namespace runner {

// True once every handle is signaled (a null handle counts as signaled); false when the limit
// (INFINITE: none) passed first. One wait for the whole limit: the limit is not restarted, and
// nothing that other calls do can stretch it. Throws RunFailure when the wait itself fails.
bool WaitForAll(os::ProcessApi& system, const HANDLE* handles, size_t count, DWORD milliseconds);
template <size_t Count>
bool WaitForAll(os::ProcessApi& system, const HANDLE (&handles)[Count], DWORD milliseconds) {
    return WaitForAll(system, handles, Count, milliseconds);
}

}  // namespace runner
