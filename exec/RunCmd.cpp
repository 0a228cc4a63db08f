#include "exec/RunCmd.h"

#include "exec/CallFailure.h"
#include "exec/Launch.h"
#include "os/Text.h"

#include <string>

namespace exec {

namespace {

constexpr std::wstring_view kMethod = L"RunCmd";

enum Position {
    kStartFailed = 10001,
    kWaitAbandoned = 10002,
    kWaitFailed = 10003,
    kExitCodeFailed = 10004,
    kCloseProcessFailed = 10005,
    kCloseThreadFailed = 10006,
};

// The position of a failed wait, or 0 once the process has ended.
int WaitForEnd(os::System& system, HANDLE process) {
    const DWORD waited = system.WaitForSingleObject(process, INFINITE);
    if (waited == WAIT_OBJECT_0) return 0;
    return waited == WAIT_ABANDONED ? kWaitAbandoned : kWaitFailed;
}

}  // namespace

bool RunCmd(os::System& system, logging::LogSink& log, std::wstring_view commandLine,
            long showWindow, bool wait) {
    STARTUPINFOA startupInfo = {};
    startupInfo.cb = sizeof(startupInfo);
    startupInfo.dwFlags = STARTF_USESHOWWINDOW;
    startupInfo.wShowWindow = NarrowShowWindow(showWindow);

    log.Write(os::Concat({L"[RunCmd] strCmd = ", commandLine}));

    Launched child{os::Handle(system), os::Handle(system)};
    const LaunchResult launch = LaunchProcess(system, commandLine, startupInfo, child);
    if (!launch.started) {
        LogPosition(log, kMethod, kStartFailed, launch.lastError);
        return false;
    }

    if (wait) {
        int failedAt = WaitForEnd(system, child.process.get());
        DWORD lastError = failedAt ? system.GetLastError() : 0;
        if (!failedAt) {
            DWORD exitCode = 0;  // never looked at: any exit code counts as success
            if (!system.GetExitCodeProcess(child.process.get(), &exitCode)) {
                failedAt = kExitCodeFailed;
                lastError = system.GetLastError();
            }
        }
        if (failedAt) {
            LogPosition(log, kMethod, failedAt, lastError);
            return false;  // both handles close unchecked on the way out
        }
    }

    if (!child.process.Close()) {
        LogPosition(log, kMethod, kCloseProcessFailed, system.GetLastError());
        return false;
    }
    if (!child.thread.Close()) {
        LogPosition(log, kMethod, kCloseThreadFailed, system.GetLastError());
        return false;
    }
    return true;
}

}  // namespace exec
