#include "exec/Engine.h"

#include "log/DebugLog.h"
#include "os/Text.h"

#include <string>

namespace exec {

namespace {

constexpr std::wstring_view kEngineFileName = L"morvane.dll";
constexpr std::wstring_view kLogPrefix = L"morvane: ";
constexpr long kHidden = SW_HIDE;

}  // namespace

std::wstring EnginePath(os::System& system) {
    return logging::HomeDir(system) + std::wstring(kEngineFileName);
}

os::Bstr Morvane(os::System& system, logging::LogSink& log, std::wstring_view arguments,
                 const CapturedRun& runCaptured) {
    const std::wstring enginePath = EnginePath(system);

    if (!system.FileExists(enginePath)) {
        const std::wstring notFound = enginePath + L" file is not exist.";
        log.Write(os::Concat({kLogPrefix, notFound}));
        return os::Bstr(notFound);
    }

    // Quoted, so that a home directory with spaces still names the engine; the arguments are
    // the caller's business and go on untouched.
    const std::wstring commandLine = os::Concat({L"\"", enginePath, L"\" ", arguments});
    log.Write(os::Concat({kLogPrefix, commandLine}));
    return runCaptured(commandLine, kHidden);
}

}  // namespace exec
