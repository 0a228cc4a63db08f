#pragma once
// Where the methods write their log entries.

#include <string>
#include <string_view>

namespace logging {

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void Write(std::wstring_view message) = 0;
    // One entry made of a message head and a tail that is already ANSI text (captured program
    // output). The tail buffer is used to build the entry in place and is left unspecified.
    virtual void WriteWithAnsiTail(std::wstring_view head, std::string& ansiTail) = 0;
};

}  // namespace logging
