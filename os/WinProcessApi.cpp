// The real operating system behind os::ProcessApi.

#include "os/ProcessApi.h"
#include "os/Text.h"

#include <bcrypt.h>
#include <winternl.h>

#include <cstdlib>

namespace os {

namespace {

// The token's user of this process, copied out of the token's information.
std::vector<unsigned char> OwnUser() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, /*TokenInformation=*/nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    const BOOL read = size != 0 && ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
    const DWORD error = ::GetLastError();
    ::CloseHandle(token);
    ::SetLastError(error);
    if (!read) return {};
    return user;
}

// An access list of two entries, full access for the process's user and for SYSTEM, protected
// from inheritance, and made self-relative so that one block holds it all.
std::vector<unsigned char> MakeOwnUserOnlyDescriptor() {
    const std::vector<unsigned char> user = OwnUser();
    if (user.empty()) return {};
    const PSID userSid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
    unsigned char system[SECURITY_MAX_SID_SIZE] = {};
    DWORD systemSize = sizeof(system);
    if (!::CreateWellKnownSid(WinLocalSystemSid, /*DomainSid=*/nullptr, system, &systemSize)) {
        return {};
    }
    const DWORD aclSize = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) +
                          ::GetLengthSid(userSid) + ::GetLengthSid(system);
    std::vector<unsigned char> aclBytes(aclSize);
    const PACL acl = reinterpret_cast<PACL>(aclBytes.data());
    SECURITY_DESCRIPTOR absolute = {};
    if (!::InitializeAcl(acl, aclSize, ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, userSid) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, system) ||
        !::InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&absolute, /*bDaclPresent=*/TRUE, acl,
                                     /*bDaclDefaulted=*/FALSE) ||
        !::SetSecurityDescriptorControl(&absolute, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        return {};
    }
    DWORD size = 0;
    ::MakeSelfRelativeSD(&absolute, /*pSelfRelativeSecurityDescriptor=*/nullptr, &size);
    std::vector<unsigned char> relative(size);
    if (size == 0 || !::MakeSelfRelativeSD(&absolute, relative.data(), &size)) return {};
    return relative;
}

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
                            DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeout,
                            LPSECURITY_ATTRIBUTES attributes) override {
        return ::CreateNamedPipeW(name, openMode, pipeMode, maxInstances, outBufferSize,
                                  inBufferSize, defaultTimeout, attributes);
    }
    std::vector<unsigned char> OwnUserOnlyDescriptor() override { return MakeOwnUserOnlyDescriptor(); }
    BOOL GenerateRandom(PUCHAR buffer, ULONG size) override {
        const NTSTATUS status = ::BCryptGenRandom(/*hAlgorithm=*/nullptr, buffer, size,
                                                  BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (BCRYPT_SUCCESS(status)) return TRUE;
        ::SetLastError(::RtlNtStatusToDosError(status));
        return FALSE;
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

    DWORD GetModuleFileNameW(LPWSTR buffer, DWORD size) override {
        return ::GetModuleFileNameW(/*hModule=*/nullptr, buffer, size);
    }
    HANDLE OpenProcess(DWORD access, BOOL inheritHandle, DWORD processId) override {
        return ::OpenProcess(access, inheritHandle, processId);
    }
    BOOL IsProcessInJob(HANDLE process, HANDLE job, PBOOL result) override {
        return ::IsProcessInJob(process, job, result);
    }
    BOOL EnumWindows(WNDENUMPROC callback, LPARAM parameter) override {
        return ::EnumWindows(callback, parameter);
    }
    DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId) override {
        return ::GetWindowThreadProcessId(window, processId);
    }
    BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override {
        return ::PostMessageW(window, message, wParam, lParam);
    }
    BOOL AttachConsole(DWORD processId) override { return ::AttachConsole(processId); }
    BOOL FreeConsole() override { return ::FreeConsole(); }
    BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) override {
        return ::SetConsoleCtrlHandler(handler, add);
    }
    BOOL GenerateConsoleCtrlEvent(DWORD event, DWORD processGroupId) override {
        return ::GenerateConsoleCtrlEvent(event, processGroupId);
    }
    DWORD GetConsoleProcessList(LPDWORD processIds, DWORD count) override {
        return ::GetConsoleProcessList(processIds, count);
    }
    void Sleep(DWORD milliseconds) override { ::Sleep(milliseconds); }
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
