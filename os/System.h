#pragma once
// The thin layer through which the log and the command execution reach the operating system.
// Each member mirrors one Win32 call (or one small group of them), so that tests can replace
// the whole layer with a fake and drive the failure paths the real system will not produce.

#include <windows.h>
#include <oleauto.h>

#include <string>

namespace os {

class System {
public:
    virtual ~System() = default;

    // Processes.
    virtual BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine,
                                LPSECURITY_ATTRIBUTES processAttributes,
                                LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                                DWORD creationFlags, LPVOID environment,
                                LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                                LPPROCESS_INFORMATION processInformation) = 0;
    virtual DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) = 0;
    virtual BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) = 0;
    virtual BOOL CloseHandle(HANDLE handle) = 0;
    virtual DWORD GetLastError() = 0;

    // Pipes. ReadFile is always a blocking read without an OVERLAPPED record.
    virtual BOOL CreatePipe(PHANDLE readEnd, PHANDLE writeEnd, LPSECURITY_ATTRIBUTES attributes,
                            DWORD size) = 0;
    virtual BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead) = 0;
    // Changes the flags selected by the mask (HANDLE_FLAG_INHERIT: whether children inherit it).
    virtual BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags) = 0;

    // Lets the thread serve what is waiting in its message queue (incoming COM calls among it).
    virtual void PumpMessages() = 0;

    // Files and clock.
    virtual std::wstring ModulePath() = 0;
    virtual bool FileExists(const std::wstring& path) = 0;  // a regular file, not a directory
    // Opens or creates the file for appending (shared for reading and writing), writes the bytes
    // in one call and closes it. False on any failure.
    virtual bool AppendToFile(const std::wstring& path, const char* data, size_t size) = 0;
    virtual DATE LocalNow() = 0;
    virtual UINT AnsiCodePage() = 0;
};

// The process's real operating system.
System& RealSystem();

}  // namespace os
