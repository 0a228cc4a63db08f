#pragma once
// Owns one kernel handle and closes it through the runner's os layer, so that fakes see every
// close.

#include "os/ProcessApi.h"

#include <utility>

namespace os {

class ProcessHandle {
public:
    explicit ProcessHandle(ProcessApi& system, HANDLE handle = nullptr)
        : system_(&system), handle_(handle) {}
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;
    ProcessHandle(ProcessHandle&& other) noexcept
        : system_(other.system_), handle_(std::exchange(other.handle_, nullptr)) {}
    ProcessHandle& operator=(ProcessHandle&& other) noexcept {
        if (this != &other) {
            Close();
            system_ = other.system_;
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    ~ProcessHandle() { Close(); }

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

    // Closes now; a handle that is not held counts as closed.
    BOOL Close() {
        HANDLE handle = std::exchange(handle_, nullptr);
        return handle ? system_->CloseHandle(handle) : TRUE;
    }
    // Takes ownership of a handle that a Win32 call returned through an out parameter.
    void Reset(HANDLE handle) {
        Close();
        handle_ = handle;
    }

private:
    ProcessApi* system_;
    HANDLE handle_;
};

}  // namespace os
