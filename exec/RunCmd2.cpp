// The captured run: standard output and standard error of the child on one pipe.

#include "exec/CallFailure.h"
#include "exec/Launch.h"
#include "exec/RunCmd.h"
#include "os/Text.h"

#include <string>

namespace exec {

namespace {

constexpr std::wstring_view kMethod = L"RunCmd2";
constexpr std::wstring_view kFailedResult = L"failed to execute command";
constexpr DWORD kReadSize = 10000;

enum Position {
    kPipeFailed = 20000,
    kStartFailed = 20001,
};

// Reads until a read fails (the end of the pipe, or any other failure), serving pending
// messages after every read, the failing one included. The bytes are kept undecoded so that a
// double-byte character split across two reads stays whole.
std::string ReadUntilEnd(os::System& system, HANDLE readEnd) {
    std::string bytes;
    for (;;) {
        const size_t used = bytes.size();
        bytes.resize(used + kReadSize);  // read straight into the result: no per-chunk copy
        DWORD count = 0;
        const BOOL ok = system.ReadFile(readEnd, bytes.data() + used, kReadSize, &count);
        bytes.resize(used + (ok && count <= kReadSize ? count : 0));
        system.PumpMessages();
        if (!ok) return bytes;
    }
}

}  // namespace

os::Bstr RunCmd2(os::System& system, logging::LogSink& log, std::wstring_view commandLine,
                 long showWindow) {
    const std::wstring command(commandLine);
    log.Write(L"[RunCmd2] strCmd = " + command);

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

    STARTUPINFOA startupInfo = {};
    startupInfo.cb = sizeof(startupInfo);
    startupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    startupInfo.wShowWindow = NarrowShowWindow(showWindow);
    startupInfo.hStdInput = nullptr;
    startupInfo.hStdOutput = writeEnd.get();
    startupInfo.hStdError = writeEnd.get();

    Launched child{os::Handle(system), os::Handle(system)};
    const LaunchResult launch = LaunchProcess(system, command, startupInfo, child);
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
