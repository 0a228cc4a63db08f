#include "runner/CompletionPool.h"

#include "runner/Runner.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace runner {

namespace {

// A packet without an operation and with this key tells one thread to leave.
constexpr ULONG_PTR kLeave = 0;
// A few threads, so that one that decodes a large output at its end holds up no other stream.
constexpr DWORD kFewestThreads = 2;
constexpr DWORD kMostThreads = 8;

[[noreturn]] void ThrowLastError(os::ProcessApi& system) {
    throw RunFailure::FromWin32(system, system.GetLastError());
}

}  // namespace

std::shared_ptr<CompletionPool> CompletionPool::For(os::ProcessApi& system) {
    static std::mutex mutex;
    static std::map<os::ProcessApi*, std::weak_ptr<CompletionPool>> pools;
    const std::lock_guard<std::mutex> lock(mutex);
    std::weak_ptr<CompletionPool>& known = pools[&system];
    if (std::shared_ptr<CompletionPool> running = known.lock()) return running;
    auto made = std::make_shared<CompletionPool>(system);
    known = made;
    return made;
}

CompletionPool::CompletionPool(os::ProcessApi& system) : system_(system), port_(system) {
    port_.Reset(system_.CreateIoCompletionPort(INVALID_HANDLE_VALUE, /*ExistingCompletionPort=*/nullptr,
                                               /*CompletionKey=*/0,
                                               /*NumberOfConcurrentThreads=*/0));
    if (!port_) ThrowLastError(system_);
    const DWORD count = std::clamp(system_.ProcessorCount(), kFewestThreads, kMostThreads);
    threads_.reserve(count);
    for (DWORD made = 0; made < count; ++made) {
        os::ProcessHandle thread(system_, system_.CreateThread(&CompletionPool::ThreadMain, this));
        if (!thread) {
            const DWORD error = system_.GetLastError();
            End();
            throw RunFailure::FromWin32(system_, error);
        }
        threads_.push_back(std::move(thread));
    }
}

CompletionPool::~CompletionPool() { End(); }

void CompletionPool::End() {
    for (size_t left = 0; left < threads_.size(); ++left) {
        system_.PostQueuedCompletionStatus(port_.get(), /*dwNumberOfBytesTransferred=*/0, kLeave,
                                           /*lpOverlapped=*/nullptr);
    }
    for (const os::ProcessHandle& thread : threads_) {
        system_.WaitForSingleObject(thread.get(), INFINITE);
    }
    threads_.clear();
}

void CompletionPool::Tie(HANDLE file, CompletionTarget& target) {
    if (!system_.CreateIoCompletionPort(file, port_.get(), reinterpret_cast<ULONG_PTR>(&target),
                                        /*NumberOfConcurrentThreads=*/0)) {
        ThrowLastError(system_);
    }
}

DWORD WINAPI CompletionPool::ThreadMain(LPVOID parameter) {
    static_cast<CompletionPool*>(parameter)->Serve();
    return 0;
}

void CompletionPool::Serve() {
    for (;;) {
        DWORD bytes = 0;
        ULONG_PTR key = kLeave;
        LPOVERLAPPED operation = nullptr;
        const BOOL done =
            system_.GetQueuedCompletionStatus(port_.get(), &bytes, &key, &operation, INFINITE);
        // Without an operation: a leave packet, or the port itself failed.
        if (!operation) return;
        const DWORD error = done ? ERROR_SUCCESS : system_.GetLastError();
        reinterpret_cast<CompletionTarget*>(key)->Completed(bytes, error);
    }
}

}  // namespace runner
