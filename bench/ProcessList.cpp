#include "bench/ProcessList.h"

#include "os/Handle.h"

#include <tlhelp32.h>

namespace bench {

std::vector<ProcessEntry> ListProcesses() {
    std::vector<ProcessEntry> processes;
    os::Handle snapshot(os::RealSystem());
    const HANDLE taken = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, /*th32ProcessID=*/0);
    if (taken == INVALID_HANDLE_VALUE) return processes;
    snapshot.Reset(taken);
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry)) {
        processes.push_back({entry.th32ProcessID, entry.th32ParentProcessID, entry.szExeFile});
    }
    return processes;
}

std::vector<DWORD> ProcessesNamed(const std::vector<ProcessEntry>& processes,
                                  const wchar_t* image) {
    std::vector<DWORD> ids;
    for (const ProcessEntry& process : processes) {
        if (::lstrcmpiW(process.image.c_str(), image) == 0) ids.push_back(process.id);
    }
    return ids;
}

std::vector<ProcessEntry> TreeOf(const std::vector<ProcessEntry>& processes, DWORD root) {
    std::vector<ProcessEntry> tree;
    std::set<DWORD> members{root};
    for (const ProcessEntry& process : processes) {
        if (process.id == root) tree.push_back(process);
    }
    // One pass per generation: a child may be listed before its parent.
    for (bool grew = true; grew;) {
        grew = false;
        for (const ProcessEntry& process : processes) {
            if (members.count(process.id) != 0 || members.count(process.parentId) == 0) continue;
            members.insert(process.id);
            tree.push_back(process);
            grew = true;
        }
    }
    return tree;
}

std::set<DWORD> StillListed(const std::vector<ProcessEntry>& processes,
                            const std::set<DWORD>& ids) {
    std::set<DWORD> listed;
    for (const ProcessEntry& process : processes) {
        if (ids.count(process.id) != 0) listed.insert(process.id);
    }
    return listed;
}

NewDescendants::NewDescendants(DWORD parent) : parent_(parent) {
    for (const ProcessEntry& process : ListProcesses()) before_.insert(process.id);
    thread_ = std::thread([this] { Poll(); });
}

NewDescendants::~NewDescendants() { Stop(); }

std::vector<ProcessEntry> NewDescendants::Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    return seen_;
}

// A process listed the moment it starts may have no image name yet.
void NewDescendants::FillInImage(const ProcessEntry& process) {
    for (ProcessEntry& seen : seen_) {
        if (seen.id == process.id && seen.image.empty()) seen.image = process.image;
    }
}

void NewDescendants::Poll() {
    std::set<DWORD> known;
    while (running_) {
        for (const ProcessEntry& process : TreeOf(ListProcesses(), parent_)) {
            if (process.id == parent_ || before_.count(process.id) != 0) continue;
            if (known.insert(process.id).second) {
                seen_.push_back(process);
            } else {
                FillInImage(process);
            }
        }
        // Each list is a request to the wineserver: often enough to see a child that lives a
        // second, gently enough to leave the server its time.
        ::Sleep(20);
    }
}

ChildExit::ChildExit(DWORD parent, const wchar_t* image, const Stopwatch& clock)
    : parent_(parent), image_(image), clock_(clock) {
    for (const ProcessEntry& process : ListProcesses()) before_.insert(process.id);
    thread_ = std::thread([this] { Watch(); });
}

ChildExit::~ChildExit() { Stop(0); }

double ChildExit::Stop(double otherwise) {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    return exitedAt_ >= 0 ? exitedAt_.load() : otherwise;
}

void ChildExit::Watch() {
    os::Handle child(os::RealSystem());
    while (running_ && !child) {
        for (const ProcessEntry& process : ListProcesses()) {
            if (process.parentId != parent_ || before_.count(process.id) != 0 ||
                ::lstrcmpiW(process.image.c_str(), image_.c_str()) != 0) {
                continue;
            }
            seenAt_ = clock_.Seconds();
            child.Reset(::OpenProcess(SYNCHRONIZE, /*bInheritHandle=*/FALSE, process.id));
            break;
        }
        if (!child) ::Sleep(5);
    }
    // Short waits, so that Stop is not held up by a child that outlives the call.
    while (running_ && child) {
        if (::WaitForSingleObject(child.get(), /*dwMilliseconds=*/20) == WAIT_OBJECT_0) {
            exitedAt_ = clock_.Seconds();
            return;
        }
    }
}

}  // namespace bench
