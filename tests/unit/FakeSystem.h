#pragma once
// A scripted stand-in for the operating system. Every call is recorded in order; each call's
// outcome can be set by a test. Files live in memory.

#include "os/System.h"

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fake {

// Handles the fake hands out: small numbers that name what they stand for.
inline const HANDLE kProcess = reinterpret_cast<HANDLE>(0x100);
inline const HANDLE kThread = reinterpret_cast<HANDLE>(0x104);
inline const HANDLE kReadEnd = reinterpret_cast<HANDLE>(0x200);
inline const HANDLE kWriteEnd = reinterpret_cast<HANDLE>(0x204);

struct Read {
    std::string bytes;
    BOOL ok = TRUE;
    bool outOfMemory = false;  // the read throws std::bad_alloc, as memory running out there would
};

class FakeSystem : public os::System {
public:
    // What the calls return; tests change these.
    BOOL createProcessResult = TRUE;
    DWORD waitResult = WAIT_OBJECT_0;
    BOOL exitCodeResult = TRUE;
    BOOL pipeResult = TRUE;
    BOOL setHandleInformationResult = TRUE;
    std::map<HANDLE, BOOL> closeResults;  // default TRUE
    std::deque<DWORD> lastErrors;         // handed out one per GetLastError, then 0
    std::deque<Read> reads;               // when empty, a read fails as at the end of the pipe
    std::wstring modulePath = L"C:\\App\\morvaneCom.exe";
    std::map<std::wstring, std::string> files;  // path -> content
    std::vector<std::wstring> existingFiles;    // FileExists answers true for these
    bool appendFails = false;
    DATE now = 41907.0815625;  // 9/25/2014 1:57:27 AM
    UINT codePage = 1252;
    std::function<void()> onPump;  // runs inside PumpMessages

    // What happened, in order: "CreateProcess", "Wait", "ExitCode", "Close process",
    // "Close thread", "Close read", "Close write", "CreatePipe", "Read", "Pump", "Append",
    // "Uninherit read" (HANDLE_FLAG_INHERIT cleared; "Set flags read" for any other change).
    std::vector<std::string> calls;
    // What CreateProcessA was given.
    std::string commandLine;
    STARTUPINFOA startupInfo = {};
    BOOL inheritHandles = FALSE;
    DWORD creationFlags = 0;
    bool nullDefaults = false;  // application, attributes, environment and directory all null
    SECURITY_ATTRIBUTES pipeAttributes = {};
    std::vector<HANDLE> openHandles;
    std::vector<HANDLE> inheritableHandles;
    // The open inheritable handles at the moment of CreateProcessA (when it inherits at all).
    std::vector<HANDLE> inheritedHandles;

    BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine,
                        LPSECURITY_ATTRIBUTES processAttributes,
                        LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                        DWORD creationFlags, LPVOID environment, LPCSTR currentDirectory,
                        LPSTARTUPINFOA startupInfo, LPPROCESS_INFORMATION info) override;
    DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) override;
    BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) override;
    BOOL CloseHandle(HANDLE handle) override;
    DWORD GetLastError() override;
    BOOL CreatePipe(PHANDLE readEnd, PHANDLE writeEnd, LPSECURITY_ATTRIBUTES attributes,
                    DWORD size) override;
    BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead) override;
    BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags) override;
    void PumpMessages() override;
    std::wstring ModulePath() override { return modulePath; }
    bool FileExists(const std::wstring& path) override;
    bool AppendToFile(const std::wstring& path, const char* data, size_t size) override;
    DATE LocalNow() override { return now; }
    UINT AnsiCodePage() override { return codePage; }

    bool IsOpen(HANDLE handle) const;
    size_t CallCount(const std::string& call) const;

    // The log file's content: _debug.log beside the module path.
    std::string Log() const;
    // The log's messages: each entry with its "KelvoraCom: Run Time: <stamp>; " prefix removed.
    std::vector<std::string> LogMessages() const;
};

}  // namespace fake
