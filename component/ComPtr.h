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

// Holds a reference on an object for the length of one call that lets other calls in (a
// RunCmd2, a Run or a Wait), so that the object outlives its clients' releases meanwhile.
template <typename Object>
class CallReference {
public:
    explicit CallReference(Object& object) : object_(&object) { object_->AddRef(); }
    CallReference(const CallReference&) = delete;
    CallReference& operator=(const CallReference&) = delete;
    ~CallReference() { Release(); }
    // Lets the object go before the call ends.
    void Release() {
        if (object_) std::exchange(object_, nullptr)->Release();
    }

private:
    Object* object_;
};

}  // namespace component
