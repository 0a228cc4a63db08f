#pragma once
// The always-on debug log, _debug.log beside the executable.

#include "log/LogSink.h"
#include "os/System.h"

#include <string>

namespace logging {

// The directory of the running executable, ending in a backslash.
std::wstring HomeDir(os::System& system);

class DebugLog final : public LogSink {
public:
    explicit DebugLog(os::System& system) : system_(system) {}

    // Appends "KelvoraCom: Run Time: <local date and time>; <message>" and CR LF. Only forming
    // the path and the timestamp can fail to the caller (exhausted memory); every later failure
    // loses the entry and nothing else.
    void Write(std::wstring_view message) override;
    void WriteWithAnsiTail(std::wstring_view head, std::string& ansiTail) override;

private:
    os::System& system_;
};

}  // namespace logging
