// The captured run: standard output and standard error of the child on one pipe.

#include "exec/CallFailure.h"
#include "exec/Launch.h"
#include "exec/ReadLoop.h"
#include "exec/RunCmd.h"
#include "os/Text.h"

#include <climits>
#include <new>
#include <string>

namespace exec {

namespace {

constexpr std::wstring_view kMethod = L"RunCmd2";
constexpr std::wstring_view kFailedResult = L"failed to execute command";

enum Position {
    kPipeFailed = 20000,
    kStartFailed = 20001,
};

}  // namespace

size_t CaptureLimit() {
    const size_t stringLimit = std::string().max_size();
    return stringLimit < static_cast<size_t>(INT_MAX) ? stringLimit : static_cast<size_t>(INT_MAX);
}

std::string ReadUntilEnd(os::System& system, HANDLE readEnd, size_t limit) {
    std::string bytes;
    for (;;) {
        const size_t used = bytes.size();
        if (limit < kReadSize || used > limit - kReadSize) throw std::bad_alloc();
        bytes.resize(used + kReadSize);  // read straight into the result: no per-chunk copy
        DWORD count = 0;
        const BOOL ok = system.ReadFile(readEnd, bytes.data() + used, kReadSize, &count);
        bytes.resize(used + (ok && count <= kReadSize ? count : 0));
        system.PumpMessages();
        if (!ok) return bytes;
    }
}

os::Bstr RunCmd2(os::System& system, logging::LogSink& log, std::wstring_view commandLine,
                 long showWindow) {
    log.Write(os::Concat({L"[RunCmd2] strCmd = ", commandLine}));

    SECURITY_ATTRIBUTES pipeAttributes = {};
    pipeAttributes.nLength = sizeof(pipeAttributes);
    pipeAttributes.lpSecurityDescriptor = nullptr;
    pipeAttributes.bInheritHandle = TRUE;
    HANDLE readHandle = nullptr;
    HANDLE writeHandle = nullptr;
    if (!system.CreatePipe(&readHandle, &writeHandle, &pipeAttributes, /*nSize=*/0)) {
        LogPosition(log, kMethod, kPipeFailed, system.GetLastError());
        return os::Bstr(kFailedResult);
    }
    os::Handle readEnd(system, readHandle);
    os::Handle writeEnd(system, writeHandle);
    // Only the write end is for the child ("Creating a Child Process with Redirected Input and
    // Output": the parent's read end must not be inherited). A child that held a read end (its
    // own, or that of a capture running further out) would keep that pipe open after the server
    // stops reading, and block in its writes for good. Cleared before anything can be started:
    // this thread serves nothing in between, and nothing else here starts processes.
    if (!system.SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, /*dwFlags=*/0)) {
        LogPosition(log, kMethod, kPipeFailed, system.GetLastError());
        return os::Bstr(kFailedResult);
    }

    STARTUPINFOA startupInfo = {};
    startupInfo.cb = sizeof(startupInfo);
    startupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    startupInfo.wShowWindow = NarrowShowWindow(showWindow);
    startupInfo.hStdInput = nullptr;
    startupInfo.hStdOutput = writeEnd.get();
    startupInfo.hStdError = writeEnd.get();

    Launched child{os::Handle(system), os::Handle(system)};
    const LaunchResult launch = LaunchProcess(system, commandLine, startupInfo, child);
    if (!launch.started) {
        LogPosition(log, kMethod, kStartFailed, launch.lastError);
        return os::Bstr(kFailedResult);
    }

    // Only the child and what it passes its handles to may hold the write end now, so the pipe
    // ends when they are done; and no call served while we read can inherit it.
    writeEnd.Close();
    std::string output = ReadUntilEnd(system, readEnd.get());

    DWORD exitCode = 0;  // asked for, never used: the child may even still be running
    const bool exitCodeRead = system.GetExitCodeProcess(child.process.get(), &exitCode) != FALSE;
    child.process.Close();
    child.thread.Close();
    readEnd.Close();

    os::Bstr result = os::AnsiToBstr(system.AnsiCodePage(), output);
    if (exitCodeRead) log.WriteWithAnsiTail(L"[RunCmd2] strReturn=", output);
    return result;
}

}  // namespace exec
