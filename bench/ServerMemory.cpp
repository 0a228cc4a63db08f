#include "bench/ServerMemory.h"

#include "bench/ProcessList.h"

#include <windows.h>
#include <psapi.h>

namespace bench {

namespace {

constexpr wchar_t kServerImage[] = L"morvaneCom.exe";

}  // namespace

ServerProcess::ServerProcess() : process_(os::RealSystem()) {}

ServerProcess ServerProcess::Find() {
    ServerProcess server;
    const std::vector<DWORD> ids = ProcessesNamed(ListProcesses(), kServerImage);
    server.count_ = ids.size();
    if (!ids.empty()) {
        server.id_ = ids.front();
        server.process_.Reset(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ,
                                             /*bInheritHandle=*/FALSE, server.id_));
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
