#pragma once
// The conversion engine call: morvane.dll beside the server, run hidden through RunCmd2.

#include "log/LogSink.h"
#include "os/Bstr.h"
#include "os/System.h"

#include <functional>
#include <string>
#include <string_view>

namespace exec {

// Runs a command line captured (the object's own RunCmd2); throws CallFailure when that fails.
using CapturedRun = std::function<os::Bstr(std::wstring_view commandLine, long showWindow)>;

// The engine's full path: morvane.dll in the server's home directory.
std::wstring EnginePath(os::System& system);

os::Bstr Morvane(os::System& system, logging::LogSink& log, std::wstring_view arguments,
                 const CapturedRun& runCaptured);

}  // namespace exec
