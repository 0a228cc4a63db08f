#include "bench/ServerMemory.h"

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

namespace bench {

namespace {

constexpr wchar_t kServerImage[] = L"morvaneCom.exe";

DWORD FindServerId() {
    os::Handle snapshot(os::RealSystem());
    const HANDLE taken = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, /*th32ProcessID=*/0);
    if (taken == INVALID_HANDLE_VALUE) return 0;
    snapshot.Reset(taken);
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry)) {
        if (::lstrcmpiW(entry.szExeFile, kServerImage) == 0) return entry.th32ProcessID;
    }
    return 0;
}

}  // namespace

ServerProcess::ServerProcess() : process_(os::RealSystem()) {}

ServerProcess ServerProcess::Find() {
    ServerProcess server;
    const DWORD id = FindServerId();
    if (id != 0) {
        server.process_.Reset(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ,
                                             /*bInheritHandle=*/FALSE, id));
    }
    return server;
}

WorkingSet ServerProcess::Read() const {
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof(counters);
    if (!::GetProcessMemoryInfo(process_.get(), &counters, sizeof(counters))) return {};
    return {counters.WorkingSetSize, counters.PeakWorkingSetSize};
}

WorkingSetSampler::WorkingSetSampler(const ServerProcess& server)
    : server_(server), thread_([this] {
          while (running_) {
              const size_t now = server_.Read().current;
              if (now > largest_) largest_ = now;
              // Each read is a request to the wineserver, which also carries the call's
              // traffic: poll gently. The peak figure is the system's own high-water mark.
              ::Sleep(20);
          }
      }) {}

WorkingSetSampler::~WorkingSetSampler() { Stop(); }

size_t WorkingSetSampler::Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    return largest_;
}

}  // namespace bench
