#pragma once
// Owns one COM interface reference.

#include <unknwn.h>

#include <utility>

namespace component {

template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr& other) : pointer_(other.pointer_) {
        if (pointer_) pointer_->AddRef();
    }
    ComPtr& operator=(ComPtr other) {
        std::swap(pointer_, other.pointer_);
        return *this;
    }
    ~ComPtr() {
        if (pointer_) pointer_->Release();
    }

    T* get() const { return pointer_; }
    T* operator->() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }

    // For a call that returns a new reference through an out parameter.
    T** receive() {
        *this = ComPtr();
        return &pointer_;
    }
    // Hands the reference to a caller's out parameter.
    T* Detach() { return std::exchange(pointer_, nullptr); }

private:
    T* pointer_ = nullptr;
};

}  // namespace component
