#pragma once
// Owns one kernel handle and closes it through an os layer (os::System, os::ProcessApi), so
// that fakes see every close.

#include <windows.h>

#include <utility>

namespace os {

template <typename Layer>
class OwnedHandle {
public:
    explicit OwnedHandle(Layer& system, HANDLE handle = nullptr)
        : system_(&system), handle_(handle) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    OwnedHandle(OwnedHandle&& other) noexcept
        : system_(other.system_), handle_(std::exchange(other.handle_, nullptr)) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) {
            Close();
            system_ = other.system_;
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    ~OwnedHandle() { Close(); }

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
    Layer* system_;
    HANDLE handle_;
};

}  // namespace os
