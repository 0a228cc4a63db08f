#pragma once
// The collected output: one growing block of bytes. Only the reader thread grows it and writes
// into the room after the committed bytes; any thread may read the committed bytes meanwhile.

#include "os/ProcessApi.h"

#include <climits>
#include <cstddef>
#include <mutex>
#include <string_view>

namespace runner {

class OutputBuffer {
public:
    // More than this can never be decoded (one conversion call takes an int length).
    static constexpr size_t kLimit = INT_MAX;

    explicit OutputBuffer(os::ProcessApi& system, size_t limit = kLimit)
        : system_(system), limit_(limit) {}
    ~OutputBuffer() { system_.Free(data_); }
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;

    struct Room {
        char* data;
        DWORD size;
    };
    // Room for the next read, at least `minimum` bytes when the block can grow that far.
    // Size 0: no more fits, in memory or below the limit.
    Room Reserve(size_t minimum);
    void Commit(DWORD count);
    // Gives the memory back: the output is lost (the count of bytes received stays).
    void Discard();

    // Calls `use` with the committed bytes, which stay put and whole meanwhile.
    template <typename Use>
    auto WithBytes(Use use) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return use(std::string_view(data_ ? data_ : "", committed_));
    }
    unsigned long long Count() const;  // bytes received in all

private:
    void Grow(size_t minimum);

    os::ProcessApi& system_;
    const size_t limit_;
    mutable std::mutex mutex_;
    char* data_ = nullptr;
    size_t capacity_ = 0;
    size_t committed_ = 0;
    unsigned long long received_ = 0;
};

}  // namespace runner
