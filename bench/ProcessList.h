#pragma once
// The system's process list (toolhelp), read from outside the processes it names: which
// process runs the server, which processes a run started, which of them are still there.

#include "bench/Stopwatch.h"

#include <windows.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace bench {

struct ProcessEntry {
    DWORD id = 0;
    DWORD parentId = 0;
    std::wstring image;  // the executable's file name, e.g. L"probe.exe"
};

// Every process the system lists now; empty when no snapshot could be taken.
std::vector<ProcessEntry> ListProcesses();

// The ids of the processes whose image has this name (case-insensitive).
std::vector<DWORD> ProcessesNamed(const std::vector<ProcessEntry>& processes,
                                  const wchar_t* image);

// `root` and everything it started, transitively, as far as the list still links them.
std::vector<ProcessEntry> TreeOf(const std::vector<ProcessEntry>& processes, DWORD root);

// Which of `ids` the list still holds.
std::set<DWORD> StillListed(const std::vector<ProcessEntry>& processes,
                            const std::set<DWORD>& ids);

// Polls the list on a thread of its own for as long as it lives and keeps every process that
// appeared below `parent` (children, grandchildren, console hosts) since it was made.
class NewDescendants {
public:
    explicit NewDescendants(DWORD parent);
    NewDescendants(const NewDescendants&) = delete;
    NewDescendants& operator=(const NewDescendants&) = delete;
    ~NewDescendants();
    std::vector<ProcessEntry> Stop();  // in the order first seen

private:
    void Poll();
    void FillInImage(const ProcessEntry& process);

    const DWORD parent_;
    std::set<DWORD> before_;
    std::vector<ProcessEntry> seen_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// Finds, on a thread of its own, the first new process of this image that `parent` starts,
// and notes on the given clock when it exits: the moment a program's output is all written.
class ChildExit {
public:
    ChildExit(DWORD parent, const wchar_t* image, const Stopwatch& clock);
    ChildExit(const ChildExit&) = delete;
    ChildExit& operator=(const ChildExit&) = delete;
    ~ChildExit();
    // The moment it exited; `otherwise` when it was not seen running (or has not exited).
    double Stop(double otherwise);
    double seenAt() const { return seenAt_; }  // first seen in the list; -1: never

private:
    void Watch();

    const DWORD parent_;
    const std::wstring image_;
    const Stopwatch& clock_;
    std::set<DWORD> before_;
    std::atomic<bool> running_{true};
    std::atomic<double> seenAt_{-1};
    std::atomic<double> exitedAt_{-1};
    std::thread thread_;
};

}  // namespace bench
