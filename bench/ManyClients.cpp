#include "bench/ManyClients.h"

#include "bench/Report.h"
#include "bench/ServerMemory.h"
#include "bench/Stopwatch.h"
#include "bench/ThroughCom.h"
#include "bench/ThroughRunner.h"
#include "os/Handle.h"

#include <cstdio>
#include <vector>

namespace bench {

namespace {

constexpr DWORD kReadyLimitMs = 60000;
constexpr DWORD kRunLimitMs = 300000;
constexpr size_t kLineBytes = 7;  // "line 0\n"

os::Handle Owned(HANDLE handle) { return os::Handle(os::RealSystem(), handle); }

std::wstring OwnPath() {
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(/*hModule=*/nullptr, path, MAX_PATH);
    return path;
}

// A worker with this process's standard handles, so that its complaints reach the output.
os::Handle StartWorker(const std::wstring& arguments) {
    std::wstring commandLine = L"\"" + OwnPath() + L"\" " + arguments;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (!::CreateProcessW(/*lpApplicationName=*/nullptr, commandLine.data(),
                          /*lpProcessAttributes=*/nullptr, /*lpThreadAttributes=*/nullptr,
                          /*bInheritHandles=*/TRUE, /*dwCreationFlags=*/0,
                          /*lpEnvironment=*/nullptr, /*lpCurrentDirectory=*/nullptr, &startup,
                          &info)) {
        return Owned(nullptr);
    }
    ::CloseHandle(info.hThread);
    return Owned(info.hProcess);
}

// Takes `count` releases of the semaphore; false when they did not all come in time.
bool Count(const os::Handle& semaphore, size_t count, DWORD limitMs) {
    for (size_t i = 0; i < count; ++i) {
        if (::WaitForSingleObject(semaphore.get(), limitMs) != WAIT_OBJECT_0) return false;
    }
    return true;
}

// Whether every worker ended with exit code 0; a worker still running at the limit is ended.
bool AllSucceeded(const std::vector<os::Handle>& workers) {
    bool succeeded = true;
    for (const os::Handle& worker : workers) {
        DWORD code = 1;
        if (::WaitForSingleObject(worker.get(), kReadyLimitMs) != WAIT_OBJECT_0) {
            ::TerminateProcess(worker.get(), 1);
        }
        succeeded = worker && ::GetExitCodeProcess(worker.get(), &code) && code == 0 && succeeded;
    }
    return succeeded;
}

// One run: the workers start and make their objects untimed; the time runs from the go until
// the last of them has had its last call back. Negative when a worker failed.
double TimeClients(const std::wstring& probe, size_t clients, size_t calls, size_t run) {
    const std::wstring tag = L"Local\\morvane-bench-clients-" +
                             std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(run);
    const LONG most = static_cast<LONG>(clients);
    const os::Handle ready =
        Owned(::CreateSemaphoreW(/*lpSemaphoreAttributes=*/nullptr,
                                 /*lInitialCount=*/0, most, (tag + L"-ready").c_str()));
    const os::Handle done =
        Owned(::CreateSemaphoreW(/*lpSemaphoreAttributes=*/nullptr,
                                 /*lInitialCount=*/0, most, (tag + L"-done").c_str()));
    const os::Handle go = Owned(::CreateEventW(/*lpEventAttributes=*/nullptr,
                                               /*bManualReset=*/TRUE, /*bInitialState=*/FALSE,
                                               (tag + L"-go").c_str()));
    std::vector<os::Handle> workers;
    for (size_t i = 0; i < clients; ++i) {
        workers.push_back(StartWorker(L"runner-clients-worker \"" + probe + L"\" " +
                                      std::to_wstring(calls) + L" " + tag + L"-ready " + tag +
                                      L"-go " + tag + L"-done"));
    }
    if (!Count(ready, clients, kReadyLimitMs)) {
        std::printf("case10: not every client made its object\n");
        AllSucceeded(workers);
        return -1;
    }
    const ServerProcess server = ServerProcess::Find();
    if (server.count() != 1) {
        std::printf("case10: %zu server processes serve the clients\n", server.count());
    }
    const Stopwatch watch;
    ::SetEvent(go.get());
    const bool allDone = Count(done, clients, kRunLimitMs);
    const double seconds = watch.Seconds();
    const bool succeeded = AllSucceeded(workers);
    if (!allDone || !succeeded) std::printf("case10: a client's Run failed or was not its line\n");
    return allDone && succeeded ? seconds : -1;
}

}  // namespace

int ManyClients(const std::wstring& probe, size_t clients, size_t calls, size_t runs) {
    // This process's own object keeps the server running between runs: under Wine clients that
    // find none running each start one of their own.
    const ComApartment apartment;
    const auto keeper = WarmRunner(probe);
    if (!keeper) {
        std::printf("FAILED case10: the server's runner could not be created and called\n");
        return 1;
    }
    CaseRuns one("case10-1", kLineBytes);
    CaseRuns many("case10-" + std::to_string(clients), kLineBytes);
    for (size_t run = 0; run < runs; ++run) {
        one.Add(TimeClients(probe, 1, calls, 2 * run));
        many.Add(TimeClients(probe, clients, calls, 2 * run + 1));
    }
    one.Print();
    many.Print();
    return 0;
}

int ManyClientsWorker(const std::wstring& probe, size_t calls, const std::wstring& ready,
                      const std::wstring& go, const std::wstring& done) {
    const ComApartment apartment;
    const auto runner = WarmRunner(probe);
    const os::Handle readySemaphore =
        Owned(::OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, /*bInheritHandle=*/FALSE, ready.c_str()));
    const os::Handle doneSemaphore =
        Owned(::OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, /*bInheritHandle=*/FALSE, done.c_str()));
    const os::Handle goEvent =
        Owned(::OpenEventW(SYNCHRONIZE, /*bInheritHandle=*/FALSE, go.c_str()));
    if (!runner || !readySemaphore || !doneSemaphore || !goEvent) return 2;
    ::ReleaseSemaphore(readySemaphore.get(), /*lReleaseCount=*/1, /*lpPreviousCount=*/nullptr);
    if (::WaitForSingleObject(goEvent.get(), kReadyLimitMs) != WAIT_OBJECT_0) return 3;
    size_t wrong = 0;
    for (size_t call = 0; call < calls; ++call) {
        wrong += TimeServerRun(*runner.get(), OneLineCommand(probe), 0, "line 0\n").seconds < 0;
    }
    ::ReleaseSemaphore(doneSemaphore.get(), /*lReleaseCount=*/1, /*lpPreviousCount=*/nullptr);
    return wrong == 0 ? 0 : 1;
}

}  // namespace bench
