#pragma once
// The entries that the log writer processes append, so that the test can tell each one whole.

#include <string>

namespace reliability {

inline std::string WriterHead(int writer, int entry) {
    return "[writer " + std::to_string(writer) + "] entry " + std::to_string(entry) + " ";
}

// From a few bytes to several pipe-buffer sizes, each writer with bytes of its own.
inline std::string WriterBody(int writer, int entry) {
    static const size_t kSizes[] = {40, 400, 3000, 12000, 40000};
    const size_t size = kSizes[static_cast<size_t>(writer + entry) % 5];
    const std::string unit = "<" + std::to_string(writer) + ":" + std::to_string(entry) + ">" +
                             std::string(20, static_cast<char>('a' + writer % 26));
    std::string body;
    while (body.size() < size) body += unit;
    body.resize(size);
    return body;
}

}  // namespace reliability
