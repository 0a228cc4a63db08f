#pragma once
// Waiting on the server's thread without holding up the clients: the thread's messages
// (incoming COM calls among them) are served while the wait goes on.

#include "os/ProcessApi.h"

#include <cstddef>

namespace runner {

// True once every handle is signaled; false when the limit (INFINITE: none) passed first.
// A WM_QUIT met meanwhile is posted again when the wait ends, for the main loop to see.
// Throws RunFailure when the wait itself fails.
bool WaitServingMessages(os::ProcessApi& system, const HANDLE* handles, size_t count,
                         DWORD milliseconds);
template <size_t Count>
bool WaitServingMessages(os::ProcessApi& system, const HANDLE (&handles)[Count],
                         DWORD milliseconds) {
    return WaitServingMessages(system, handles, Count, milliseconds);
}

}  // namespace runner
