#pragma once
// The thin layer through which the runner reaches the operating system. Each member mirrors one
// Win32 call, so that tests can replace the whole layer with a fake and drive the failure paths
// the real system will not produce.

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

namespace os {

class ProcessApi {
public:
    virtual ~ProcessApi() = default;

    // Processes.
    virtual BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine,
                                LPSECURITY_ATTRIBUTES processAttributes,
                                LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                                DWORD creationFlags, LPVOID environment,
                                LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                                LPPROCESS_INFORMATION processInformation) = 0;
    virtual BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list,
                                                   DWORD attributeCount, PSIZE_T size) = 0;
    virtual BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD_PTR attribute,
                                           PVOID value, SIZE_T size) = 0;
    virtual void DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list) = 0;
    virtual DWORD ResumeThread(HANDLE thread) = 0;
    // The process's error mode, which a child inherits at its creation; SetErrorMode returns
    // the previous one.
    virtual UINT GetErrorMode() = 0;
    virtual UINT SetErrorMode(UINT mode) = 0;
    virtual BOOL TerminateProcess(HANDLE process, UINT exitCode) = 0;
    virtual BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) = 0;

    // Job objects. A null job in QueryInformationJobObject means the calling process's own.
    virtual HANDLE CreateJobObjectW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name) = 0;
    virtual BOOL SetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS infoClass, LPVOID info,
                                         DWORD size) = 0;
    virtual BOOL QueryInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS infoClass, LPVOID info,
                                           DWORD size, LPDWORD returnedSize) = 0;
    virtual BOOL AssignProcessToJobObject(HANDLE job, HANDLE process) = 0;
    virtual BOOL TerminateJobObject(HANDLE job, UINT exitCode) = 0;

    // Threads. ReadFile is always a blocking read without an OVERLAPPED record; another thread
    // can cancel it with CancelSynchronousIo. A thread reserves a small stack (its start routine
    // must not need more than kThreadStackReservation).
    static constexpr SIZE_T kThreadStackReservation = 256 * 1024;
    virtual HANDLE CreateThread(LPTHREAD_START_ROUTINE start, LPVOID parameter) = 0;
    virtual BOOL CancelSynchronousIo(HANDLE thread) = 0;
    virtual HANDLE OpenThread(DWORD access, BOOL inheritHandle, DWORD threadId) = 0;
    virtual DWORD GetCurrentThreadId() = 0;

    // Pipes and files.
    virtual BOOL CreatePipe(PHANDLE readEnd, PHANDLE writeEnd, LPSECURITY_ATTRIBUTES attributes,
                            DWORD size) = 0;
    virtual HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD shareMode,
                               LPSECURITY_ATTRIBUTES attributes, DWORD disposition,
                               DWORD flagsAndAttributes) = 0;
    virtual BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead) = 0;
    // The server's end of a named pipe.
    virtual HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode,
                                    DWORD maxInstances, DWORD outBufferSize, DWORD inBufferSize,
                                    DWORD defaultTimeout, LPSECURITY_ATTRIBUTES attributes) = 0;
    // A security descriptor (self-relative) whose access list lets in the process's own user
    // (its token's user) and SYSTEM, and nobody else; empty, with the last error set, when it
    // cannot be made.
    virtual std::vector<unsigned char> OwnUserOnlyDescriptor() = 0;
    // Random bytes from the system's preferred generator (BCryptGenRandom with
    // BCRYPT_USE_SYSTEM_PREFERRED_RNG); FALSE, with the last error set, when it fails.
    virtual BOOL GenerateRandom(PUCHAR buffer, ULONG size) = 0;
    // A read on a handle opened with FILE_FLAG_OVERLAPPED: its end comes through the completion
    // port the handle is tied to, also when it completes at once (TRUE); FALSE with
    // ERROR_IO_PENDING while it waits, any other error when it failed at once (then nothing
    // comes through the port).
    virtual BOOL ReadFileOverlapped(HANDLE file, LPVOID buffer, DWORD bytesToRead,
                                    LPOVERLAPPED overlapped) = 0;
    // Cancels the handle's overlapped operation `overlapped` (null: all of this process's).
    virtual BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) = 0;
    // Like ReadFile, a blocking write that another thread can cancel.
    virtual BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite,
                           LPDWORD bytesWritten) = 0;

    // The calling process's environment block (a copy), to be given back with
    // FreeEnvironmentStringsW.
    virtual LPWCH GetEnvironmentStringsW() = 0;
    virtual BOOL FreeEnvironmentStringsW(LPWCH block) = 0;
    // Case-insensitive comparison by the system's own upper-case table, without a locale:
    // CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN.
    virtual int CompareStringOrdinal(LPCWCH first, int firstLength, LPCWCH second,
                                     int secondLength, BOOL ignoreCase) = 0;

    // Waiting. The runner's calls run on threads of a multithreaded apartment, which block in
    // plain waits: no messages to serve.
    virtual DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) = 0;
    virtual DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                         DWORD milliseconds) = 0;

    // I/O completion ports: a new one (file INVALID_HANDLE_VALUE, port null), or a file tied to
    // one with its key.
    virtual HANDLE CreateIoCompletionPort(HANDLE file, HANDLE port, ULONG_PTR key,
                                          DWORD concurrentThreads) = 0;
    virtual BOOL GetQueuedCompletionStatus(HANDLE port, LPDWORD bytes, PULONG_PTR key,
                                           LPOVERLAPPED* overlapped, DWORD milliseconds) = 0;
    virtual BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key,
                                            LPOVERLAPPED overlapped) = 0;
    // Unnamed events, without security attributes.
    virtual HANDLE CreateEventW(BOOL manualReset, BOOL initialState) = 0;
    virtual BOOL SetEvent(HANDLE event) = 0;
    // The system's thread pool waits for `object` once, then calls `callback` on its wait thread
    // ("RegisterWaitForSingleObject", WT_EXECUTEONLYONCE | WT_EXECUTEINWAITTHREAD): a wait that
    // costs no thread of its own. UnregisterWait returns once the callback is not running and
    // never will ("UnregisterWaitEx" with INVALID_HANDLE_VALUE); never call it inside the callback.
    virtual BOOL RegisterWaitForSingleObject(PHANDLE wait, HANDLE object,
                                             WAITORTIMERCALLBACK callback, PVOID context) = 0;
    virtual BOOL UnregisterWait(HANDLE wait) = 0;
    virtual DWORD GetCurrentProcessId() = 0;
    virtual DWORD ProcessorCount() = 0;  // GetSystemInfo's dwNumberOfProcessors

    virtual BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags) = 0;
    virtual BOOL CloseHandle(HANDLE handle) = 0;
    virtual DWORD GetLastError() = 0;
    // The system's message text for an error code, without the trailing line break; empty when
    // the system has none.
    virtual std::wstring MessageText(DWORD code) = 0;

    // Asking a program to stop. The server finds its tree's windows and posts to them, and starts
    // the helper (its own executable, GetModuleFileNameW of the process's image); only the helper
    // process attaches to a console and signals it.
    virtual DWORD GetModuleFileNameW(LPWSTR buffer, DWORD size) = 0;
    // A process of the tree, held open so that its id names it (and no other) while it is held.
    virtual HANDLE OpenProcess(DWORD access, BOOL inheritHandle, DWORD processId) = 0;
    virtual BOOL IsProcessInJob(HANDLE process, HANDLE job, PBOOL result) = 0;
    virtual BOOL EnumWindows(WNDENUMPROC callback, LPARAM parameter) = 0;  // top-level windows
    virtual DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId) = 0;
    virtual BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) = 0;
    virtual BOOL AttachConsole(DWORD processId) = 0;
    virtual BOOL FreeConsole() = 0;
    virtual BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) = 0;
    virtual BOOL GenerateConsoleCtrlEvent(DWORD event, DWORD processGroupId) = 0;
    virtual DWORD GetConsoleProcessList(LPDWORD processIds, DWORD count) = 0;
    virtual void Sleep(DWORD milliseconds) = 0;

    // Memory for the collected output: realloc's contract (null when it does not fit).
    virtual void* Reallocate(void* block, size_t size) = 0;
    virtual void Free(void* block) = 0;

    // Clock and code pages.
    virtual ULONGLONG GetTickCount64() = 0;
    virtual LONGLONG QueryPerformanceCounter() = 0;
    virtual LONGLONG QueryPerformanceFrequency() = 0;
    virtual UINT AnsiCodePage() = 0;
    virtual UINT OemCodePage() = 0;
    virtual BOOL IsValidCodePage(UINT codePage) = 0;
    virtual BOOL GetCPInfo(UINT codePage, LPCPINFO info) = 0;
    virtual BOOL IsDBCSLeadByteEx(UINT codePage, BYTE byte) = 0;
};

// The process's real operating system.
ProcessApi& RealProcessApi();

}  // namespace os
