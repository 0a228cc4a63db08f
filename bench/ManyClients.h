#pragma once
// Case 10: several clients at once, each making the same short Run calls one after another,
// against one client alone. Each client is a process of its own (this program in its worker
// mode), with a connection of its own to the server, as separate scripts have.

#include <cstddef>
#include <string>

namespace bench {

// Runs of one client and of `clients` clients alternate; each run's time goes from the go to
// the return of the last client's last call. Prints RESULT case10-1 and case10-<clients>.
int ManyClients(const std::wstring& probe, size_t clients, size_t calls, size_t runs);

// One client: its object and one warm call, then, once the go comes, `calls` Runs of one line.
// Its exit code is 0 when every output was the line the program wrote.
int ManyClientsWorker(const std::wstring& probe, size_t calls, const std::wstring& ready,
                      const std::wstring& go, const std::wstring& done);

}  // namespace bench
