#pragma once
// Owns one kernel handle and closes it through the os layer, so that fakes see every close.

#include "os/System.h"

#include <utility>

namespace os {

class Handle {
public:
    explicit Handle(System& system, HANDLE handle = nullptr) : system_(&system), handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept
        : system_(other.system_), handle_(std::exchange(other.handle_, nullptr)) {}
    ~Handle() { Close(); }

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

    // Closes now and reports the result; a handle that is not held counts as closed.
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
    System* system_;
    HANDLE handle_;
};

}  // namespace os
