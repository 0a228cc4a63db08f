// The real operating system behind os::ProcessApi.

#include "os/ProcessApi.h"
#include "os/Text.h"

#include <cstdlib>

namespace os {

namespace {

class WinProcessApi final : public ProcessApi {
public:
    BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine,
                        LPSECURITY_ATTRIBUTES processAttributes,
                        LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                        DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                        LPSTARTUPINFOW startupInfo,
                        LPPROCESS_INFORMATION processInformation) override {
        return ::CreateProcessW(applicationName, commandLine, processAttributes, threadAttributes,
                                inheritHandles, creationFlags, environment, currentDirectory,
                                startupInfo, processInformation);
    }
    BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list,
                                           DWORD attributeCount, PSIZE_T size) override {
        return ::InitializeProcThreadAttributeList(list, attributeCount, /*dwFlags=*/0, size);
    }
    BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD_PTR attribute,
                                   PVOID value, SIZE_T size) override {
        return ::UpdateProcThreadAttribute(list, /*dwFlags=*/0, attribute, value, size,
                                           /*lpPreviousValue=*/nullptr,
                                           /*lpReturnSize=*/nullptr);
    }
    void DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list) override {
        ::DeleteProcThreadAttributeList(list);
    }
    DWORD ResumeThread(HANDLE thread) override { return ::ResumeThread(thread); }
    UINT GetErrorMode() override { return ::GetErrorMode(); }
    UINT SetErrorMode(UINT mode) override { return ::SetErrorMode(mode); }
    BOOL TerminateProcess(HANDLE process, UINT exitCode) override {
        return ::TerminateProcess(process, exitCode);
    }
    BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) override {
        return ::GetExitCodeProcess(process, exitCode);
    }

    HANDLE CreateJobObjectW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name) override {
        return ::CreateJobObjectW(attributes, name);
    }
    BOOL SetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS infoClass, LPVOID info,
                                 DWORD size) override {
        return ::SetInformationJobObject(job, infoClass, info, size);
    }
    BOOL QueryInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS infoClass, LPVOID info,
                                   DWORD size, LPDWORD returnedSize) override {
        return ::QueryInformationJobObject(job, infoClass, info, size, returnedSize);
    }
    BOOL AssignProcessToJobObject(HANDLE job, HANDLE process) override {
        return ::AssignProcessToJobObject(job, process);
    }
    BOOL TerminateJobObject(HANDLE job, UINT exitCode) override {
        return ::TerminateJobObject(job, exitCode);
    }

    HANDLE CreateThread(LPTHREAD_START_ROUTINE start, LPVOID parameter) override {
        // The size reserves the stack ("Thread Stack Size"): the executable's default (what its
        // header asks, 2 MiB with this toolchain) would be reserved for every thread otherwise.
        return ::CreateThread(/*lpThreadAttributes=*/nullptr, kThreadStackReservation, start,
                              parameter, STACK_SIZE_PARAM_IS_A_RESERVATION,
                              /*lpThreadId=*/nullptr);
    }
    BOOL CancelSynchronousIo(HANDLE thread) override { return ::CancelSynchronousIo(thread); }
    HANDLE OpenThread(DWORD access, BOOL inheritHandle, DWORD threadId) override {
        return ::OpenThread(access, inheritHandle, threadId);
    }
    DWORD GetCurrentThreadId() override { return ::GetCurrentThreadId(); }

    BOOL CreatePipe(PHANDLE readEnd, PHANDLE writeEnd, LPSECURITY_ATTRIBUTES attributes,
                    DWORD size) override {
        return ::CreatePipe(readEnd, writeEnd, attributes, size);
    }
    HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD shareMode,
                       LPSECURITY_ATTRIBUTES attributes, DWORD disposition,
                       DWORD flagsAndAttributes) override {
        return ::CreateFileW(name, access, shareMode, attributes, disposition, flagsAndAttributes,
                             /*hTemplateFile=*/nullptr);
    }
    BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead) override {
        return ::ReadFile(file, buffer, bytesToRead, bytesRead, /*lpOverlapped=*/nullptr);
    }
    HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                            DWORD outBufferSize, DWORD inBufferSize,
                            DWORD defaultTimeout) override {
        return ::CreateNamedPipeW(name, openMode, pipeMode, maxInstances, outBufferSize,
                                  inBufferSize, defaultTimeout, /*lpSecurityAttributes=*/nullptr);
    }
    BOOL ReadFileOverlapped(HANDLE file, LPVOID buffer, DWORD bytesToRead,
                            LPOVERLAPPED overlapped) override {
        return ::ReadFile(file, buffer, bytesToRead, /*lpNumberOfBytesRead=*/nullptr, overlapped);
    }
    BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) override {
        return ::CancelIoEx(file, overlapped);
    }
    BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite,
                   LPDWORD bytesWritten) override {
        return ::WriteFile(file, buffer, bytesToWrite, bytesWritten, /*lpOverlapped=*/nullptr);
    }

    LPWCH GetEnvironmentStringsW() override { return ::GetEnvironmentStringsW(); }
    BOOL FreeEnvironmentStringsW(LPWCH block) override { return ::FreeEnvironmentStringsW(block); }
    int CompareStringOrdinal(LPCWCH first, int firstLength, LPCWCH second, int secondLength,
                             BOOL ignoreCase) override {
        return ::CompareStringOrdinal(first, firstLength, second, secondLength, ignoreCase);
    }

    DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) override {
        return ::WaitForSingleObject(handle, milliseconds);
    }
    DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                 DWORD milliseconds) override {
        return ::WaitForMultipleObjects(count, handles, waitAll, milliseconds);
    }

    HANDLE CreateIoCompletionPort(HANDLE file, HANDLE port, ULONG_PTR key,
                                  DWORD concurrentThreads) override {
        return ::CreateIoCompletionPort(file, port, key, concurrentThreads);
    }
    BOOL GetQueuedCompletionStatus(HANDLE port, LPDWORD bytes, PULONG_PTR key,
                                   LPOVERLAPPED* overlapped, DWORD milliseconds) override {
        return ::GetQueuedCompletionStatus(port, bytes, key, overlapped, milliseconds);
    }
    BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key,
                                    LPOVERLAPPED overlapped) override {
        return ::PostQueuedCompletionStatus(port, bytes, key, overlapped);
    }
    HANDLE CreateEventW(BOOL manualReset, BOOL initialState) override {
        return ::CreateEventW(/*lpEventAttributes=*/nullptr, manualReset, initialState,
                              /*lpName=*/nullptr);
    }
    BOOL SetEvent(HANDLE event) override { return ::SetEvent(event); }
    BOOL RegisterWaitForSingleObject(PHANDLE wait, HANDLE object, WAITORTIMERCALLBACK callback,
                                     PVOID context) override {
        return ::RegisterWaitForSingleObject(wait, object, callback, context,
                                             /*dwMilliseconds=*/INFINITE,
                                             WT_EXECUTEONLYONCE | WT_EXECUTEINWAITTHREAD);
    }
    BOOL UnregisterWait(HANDLE wait) override {
        return ::UnregisterWaitEx(wait, /*CompletionEvent=*/INVALID_HANDLE_VALUE);
    }
    DWORD GetCurrentProcessId() override { return ::GetCurrentProcessId(); }
    DWORD ProcessorCount() override {
        SYSTEM_INFO info;
        ::GetSystemInfo(&info);
        return info.dwNumberOfProcessors;
    }

    BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags) override {
        return ::SetHandleInformation(handle, mask, flags);
    }
    BOOL CloseHandle(HANDLE handle) override { return ::CloseHandle(handle); }
    DWORD GetLastError() override { return ::GetLastError(); }
    std::wstring MessageText(DWORD code) override { return SystemMessageText(code); }

    void* Reallocate(void* block, size_t size) override { return std::realloc(block, size); }
    void Free(void* block) override { std::free(block); }

    ULONGLONG GetTickCount64() override { return ::GetTickCount64(); }
    LONGLONG QueryPerformanceCounter() override {
        LARGE_INTEGER count;
        ::QueryPerformanceCounter(&count);  // cannot fail on XP and later
        return count.QuadPart;
    }
    LONGLONG QueryPerformanceFrequency() override {
        LARGE_INTEGER frequency;
        ::QueryPerformanceFrequency(&frequency);
        return frequency.QuadPart;
    }
    UINT AnsiCodePage() override { return ::GetACP(); }
    UINT OemCodePage() override { return ::GetOEMCP(); }
    BOOL IsValidCodePage(UINT codePage) override { return ::IsValidCodePage(codePage); }
    BOOL GetCPInfo(UINT codePage, LPCPINFO info) override { return ::GetCPInfo(codePage, info); }
    BOOL IsDBCSLeadByteEx(UINT codePage, BYTE byte) override {
        return ::IsDBCSLeadByteEx(codePage, byte);
    }
};

}  // namespace

ProcessApi& RealProcessApi() {
    static WinProcessApi system;
    return system;
}

}  // namespace os
