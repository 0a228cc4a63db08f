#pragma once
// The server's memory, read from outside its process: the client finds morvaneCom.exe in the
// system's process list and reads its working set while a call runs.

#include "os/Handle.h"

#include <atomic>
#include <cstddef>
#include <thread>

namespace bench {

struct WorkingSet {
    size_t current = 0;
    size_t peak = 0;  // since the process started; Wine reports the true high-water mark
};

class ServerProcess {
public:
    // The first process whose image is morvaneCom.exe; an empty object when there is none.
    static ServerProcess Find();

    explicit operator bool() const { return static_cast<bool>(process_); }
    WorkingSet Read() const;
    DWORD id() const { return id_; }
    // How many morvaneCom.exe processes were listed: more than one, and two clients may not
    // be talking to the same server.
    size_t count() const { return count_; }

private:
    ServerProcess();
    os::Handle process_;
    DWORD id_ = 0;
    size_t count_ = 0;
};

// Polls the working set on a thread of its own for as long as it lives; keeps the largest.
class WorkingSetSampler {
public:
    explicit WorkingSetSampler(const ServerProcess& server);
    WorkingSetSampler(const WorkingSetSampler&) = delete;
    WorkingSetSampler& operator=(const WorkingSetSampler&) = delete;
    ~WorkingSetSampler();
    size_t Stop();  // the largest working set seen

private:
    const ServerProcess& server_;
    std::atomic<bool> running_{true};
    std::atomic<size_t> largest_{0};
    std::thread thread_;
};

}  // namespace bench
