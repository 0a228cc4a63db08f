#pragma once
// Owns one automation string. A null BSTR is a valid, empty value.

#include <windows.h>
#include <oleauto.h>

#include <new>
#include <string_view>
#include <utility>

namespace os {

class Bstr {
public:
    Bstr() = default;
    explicit Bstr(std::wstring_view text) : value_(Allocate(text.data(), text.size())) {}
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    Bstr(Bstr&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
    Bstr& operator=(Bstr&& other) noexcept {
        if (this != &other) {
            ::SysFreeString(value_);
            value_ = std::exchange(other.value_, nullptr);
        }
        return *this;
    }
    ~Bstr() { ::SysFreeString(value_); }

    // A string of the given length whose characters the caller fills in.
    static Bstr OfLength(size_t length) {
        Bstr result;
        result.value_ = Allocate(nullptr, length);
        return result;
    }
    // Takes ownership of a BSTR that a call returned.
    static Bstr Attach(BSTR value) {
        Bstr result;
        result.value_ = value;
        return result;
    }

    BSTR get() const { return value_; }
    BSTR* receive() {
        ::SysFreeString(std::exchange(value_, nullptr));
        return &value_;
    }
    BSTR Detach() { return std::exchange(value_, nullptr); }
    size_t size() const { return ::SysStringLen(value_); }
    std::wstring_view view() const { return {value_ ? value_ : L"", size()}; }

private:
    static BSTR Allocate(const wchar_t* text, size_t length) {
        if (length > 0x7FFFFFF0u / sizeof(wchar_t)) throw std::bad_alloc();
        BSTR value = ::SysAllocStringLen(text, static_cast<UINT>(length));
        if (!value) throw std::bad_alloc();
        return value;
    }

    BSTR value_ = nullptr;
};

// The text of a BSTR parameter: a null string reads as empty.
inline std::wstring_view ViewOf(BSTR value) { return {value ? value : L"", ::SysStringLen(value)}; }

}  // namespace os
