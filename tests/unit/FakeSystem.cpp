#include "FakeSystem.h"

#include <algorithm>
#include <new>

namespace fake {

namespace {

std::string NameOf(HANDLE handle) {
    if (handle == kProcess) return "process";
    if (handle == kThread) return "thread";
    if (handle == kReadEnd) return "read";
    if (handle == kWriteEnd) return "write";
    return "unknown";
}

}  // namespace

BOOL FakeSystem::CreateProcessA(LPCSTR applicationName, LPSTR commandLineBuffer,
                                LPSECURITY_ATTRIBUTES processAttributes,
                                LPSECURITY_ATTRIBUTES threadAttributes, BOOL inherit,
                                DWORD flags, LPVOID environment, LPCSTR currentDirectory,
                                LPSTARTUPINFOA startup, LPPROCESS_INFORMATION info) {
    calls.push_back("CreateProcess");
    commandLine = commandLineBuffer ? commandLineBuffer : "";
    startupInfo = *startup;
    inheritHandles = inherit;
    creationFlags = flags;
    nullDefaults = !applicationName && !processAttributes && !threadAttributes && !environment &&
                   !currentDirectory;
    inheritedHandles.clear();
    if (inherit) {
        for (HANDLE handle : inheritableHandles) {
            if (IsOpen(handle)) inheritedHandles.push_back(handle);
        }
    }
    if (!createProcessResult) return FALSE;
    info->hProcess = kProcess;
    info->hThread = kThread;
    info->dwProcessId = 42;
    info->dwThreadId = 43;
    openHandles.push_back(kProcess);
    openHandles.push_back(kThread);
    return TRUE;
}

DWORD FakeSystem::WaitForSingleObject(HANDLE, DWORD) {
    calls.push_back("Wait");
    return waitResult;
}

BOOL FakeSystem::GetExitCodeProcess(HANDLE, LPDWORD exitCode) {
    calls.push_back("ExitCode");
    *exitCode = 3;
    return exitCodeResult;
}

BOOL FakeSystem::CloseHandle(HANDLE handle) {
    calls.push_back("Close " + NameOf(handle));
    openHandles.erase(std::remove(openHandles.begin(), openHandles.end(), handle),
                      openHandles.end());
    inheritableHandles.erase(
        std::remove(inheritableHandles.begin(), inheritableHandles.end(), handle),
        inheritableHandles.end());
    const auto configured = closeResults.find(handle);
    return configured == closeResults.end() ? TRUE : configured->second;
}

DWORD FakeSystem::GetLastError() {
    if (lastErrors.empty()) return 0;
    const DWORD error = lastErrors.front();
    lastErrors.pop_front();
    return error;
}

BOOL FakeSystem::CreatePipe(PHANDLE readEnd, PHANDLE writeEnd, LPSECURITY_ATTRIBUTES attributes,
                            DWORD) {
    calls.push_back("CreatePipe");
    pipeAttributes = *attributes;
    if (!pipeResult) return FALSE;
    *readEnd = kReadEnd;
    *writeEnd = kWriteEnd;
    openHandles.push_back(kReadEnd);
    openHandles.push_back(kWriteEnd);
    if (attributes->bInheritHandle) {
        inheritableHandles.push_back(kReadEnd);
        inheritableHandles.push_back(kWriteEnd);
    }
    return TRUE;
}

BOOL FakeSystem::SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags) {
    const bool uninherit = mask == HANDLE_FLAG_INHERIT && flags == 0;
    calls.push_back((uninherit ? "Uninherit " : "Set flags ") + NameOf(handle));
    if (!setHandleInformationResult) return FALSE;
    if (mask & HANDLE_FLAG_INHERIT) {
        inheritableHandles.erase(
            std::remove(inheritableHandles.begin(), inheritableHandles.end(), handle),
            inheritableHandles.end());
        if (flags & HANDLE_FLAG_INHERIT) inheritableHandles.push_back(handle);
    }
    return TRUE;
}

BOOL FakeSystem::ReadFile(HANDLE, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead) {
    calls.push_back("Read");
    *bytesRead = 0;
    if (reads.empty()) return FALSE;
    const Read read = reads.front();
    reads.pop_front();
    if (read.outOfMemory) throw std::bad_alloc();
    if (!read.ok) return FALSE;
    const DWORD count = std::min<DWORD>(bytesToRead, static_cast<DWORD>(read.bytes.size()));
    std::copy_n(read.bytes.data(), count, static_cast<char*>(buffer));
    *bytesRead = count;
    return TRUE;
}

void FakeSystem::PumpMessages() {
    calls.push_back("Pump");
    if (onPump) onPump();
}

bool FakeSystem::IsOpen(HANDLE handle) const {
    return std::find(openHandles.begin(), openHandles.end(), handle) != openHandles.end();
}

size_t FakeSystem::CallCount(const std::string& call) const {
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
}

bool FakeSystem::FileExists(const std::wstring& path) {
    return std::find(existingFiles.begin(), existingFiles.end(), path) != existingFiles.end();
}

bool FakeSystem::AppendToFile(const std::wstring& path, const char* data, size_t size) {
    calls.push_back("Append");
    if (appendFails) return false;
    files[path].append(data, size);
    return true;
}

std::string FakeSystem::Log() const {
    const auto file = files.find(modulePath.substr(0, modulePath.rfind(L'\\') + 1) + L"_debug.log");
    return file == files.end() ? std::string() : file->second;
}

std::vector<std::string> FakeSystem::LogMessages() const {
    std::vector<std::string> messages;
    const std::string log = Log();
    const std::string prefix = "KelvoraCom: Run Time: ";
    size_t start = 0;
    while ((start = log.find(prefix, start)) != std::string::npos) {
        const size_t messageStart = log.find("; ", start) + 2;
        size_t end = log.find("\r\n" + prefix, messageStart);
        if (end == std::string::npos) end = log.size() - 2;  // the last entry's CR LF
        messages.push_back(log.substr(messageStart, end - messageStart));
        start = end;
    }
    return messages;
}

}  // namespace fake
