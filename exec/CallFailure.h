#pragma once
// A failure that a method does not handle: it aborts the call, which then reports the run-time
// error number and its description to the client.

#include <windows.h>

#include <string>
#include <utility>

namespace exec {

class CallFailure {
public:
    CallFailure(long number, std::wstring description)
        : number_(number), description_(std::move(description)) {}

    static CallFailure Overflow() { return {6, L"Overflow"}; }
    static CallFailure OutOfMemory() { return {7, L"Out of memory"}; }

    long number() const { return number_; }
    const std::wstring& description() const { return description_; }

private:
    long number_;
    std::wstring description_;
};

// The caller's show-window value as the 16-bit STARTUPINFO field takes it.
inline WORD NarrowShowWindow(long showWindow) {
    if (showWindow < -32768 || showWindow > 32767) throw CallFailure::Overflow();
    return static_cast<WORD>(static_cast<short>(showWindow));
}

}  // namespace exec
