#include "runner/OutputBuffer.h"

#include <algorithm>

namespace runner {

namespace {
constexpr size_t kFirstSize = 4 * 1024;  // a first read's; the block then doubles as output comes
// One read asks for no more than this; a pipe hands over what it has anyway.
constexpr size_t kLargestRead = 16 * 1024 * 1024;
}  // namespace

OutputBuffer::Room OutputBuffer::Reserve(size_t minimum) {
    // Only this thread changes capacity_ and data_, so reading them here needs no lock. A block
    // that cannot grow still takes what room it has.
    if (capacity_ - committed_ < minimum && capacity_ < limit_) Grow(minimum);
    const size_t room = std::min(capacity_ - committed_, kLargestRead);
    return {data_ + committed_, static_cast<DWORD>(room)};
}

void OutputBuffer::Grow(size_t minimum) {
    const size_t left = limit_ - capacity_;
    const size_t least = std::min(minimum, left);
    // Doubling keeps the copies made by growing to about the size of the output in all; when
    // memory is short, the least growth may still fit.
    const size_t doubled = std::min(std::max(capacity_, std::max(minimum, kFirstSize)), left);
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t growth : {doubled, least}) {
        if (void* grown = system_.Reallocate(data_, capacity_ + growth)) {
            data_ = static_cast<char*>(grown);
            capacity_ += growth;
            return;
        }
    }
}

void OutputBuffer::Commit(DWORD count) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t taken = std::min<size_t>(count, capacity_ - committed_);
    committed_ += taken;
    received_ += taken;
}

void OutputBuffer::Discard() {
    std::lock_guard<std::mutex> lock(mutex_);
    system_.Free(data_);
    data_ = nullptr;
    capacity_ = 0;
    committed_ = 0;
}

unsigned long long OutputBuffer::Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

}  // namespace runner
