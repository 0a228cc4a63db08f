#pragma once
// A scripted stand-in for the runner's os layer. The program, its pipe and its job are fakes the
// test drives (Write, CloseOutput, Exit); threads, and the events that stand for the program's
// process handle, are real, so that the runner's waits and its reader behave as they do.

#include "os/ProcessApi.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace fake {

inline const HANDLE kJob = reinterpret_cast<HANDLE>(0x300);
inline const HANDLE kReadEnd = reinterpret_cast<HANDLE>(0x310);
inline const HANDLE kWriteEnd = reinterpret_cast<HANDLE>(0x314);
inline const HANDLE kNul = reinterpret_cast<HANDLE>(0x320);
inline const HANDLE kThread = reinterpret_cast<HANDLE>(0x330);

class FakeProcessApi : public os::ProcessApi {
public:
    FakeProcessApi();
    ~FakeProcessApi() override;

    // The call named here ("CreatePipe", "CreateProcess", "CreateJob", "SetJobLimits",
    // "OpenNul", "AttributeList", "CreateThread", "Resume", "Read", ...) fails with this error.
    std::string failing;
    DWORD failError = ERROR_ACCESS_DENIED;
    std::deque<BOOL> assignResults;     // one per AssignProcessToJobObject, then TRUE
    bool ownJobAllowsBreakaway = false; // the server's own job, as QueryInformationJobObject says
    bool endingKeepsThePipe = false;    // a writer outside the job holds the pipe after the end
    size_t memoryLimit = static_cast<size_t>(-1);  // Reallocate fails above this size
    std::function<void()> onWait;       // runs at each WaitForMultipleObjects, before it waits
    std::vector<DWORD> waitLimits;      // the milliseconds of each WaitForMultipleObjects
    UINT errorMode = 0;                 // the server process's, as GetErrorMode reads it

    // The program's side.
    void Write(const std::string& bytes);
    void CloseOutput();           // every writer has closed the pipe
    void Exit(DWORD exitCode);    // the program itself ends
    void FailNextRead(DWORD error);

    // What happened.
    std::vector<std::string> Calls() const;
    size_t Count(const std::string& call) const;
    std::vector<std::wstring> commandLines;  // one per CreateProcessW
    std::vector<DWORD> creationFlags;
    std::vector<UINT> errorModeAtCreation;  // the mode the program would inherit
    std::vector<bool> creationLockHeld;     // os::ChildCreationLock, by the creating thread
    std::wstring currentDirectory;
    bool currentDirectoryGiven = false;
    STARTUPINFOW startup = {};
    std::vector<HANDLE> handleList;
    BOOL inheritHandles = FALSE;
    DWORD jobLimitFlags = 0;
    std::vector<std::pair<HANDLE, UINT>> terminated;  // job or process, and the exit code
    std::set<HANDLE> OpenFakeHandles() const;
    size_t LiveBlocks() const;

    BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine,
                        LPSECURITY_ATTRIBUTES processAttributes,
                        LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                        DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                        LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION info) override;
    BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD count,
                                           PSIZE_T size) override;
    BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD_PTR attribute,
                                   PVOID value, SIZE_T size) override;
    void DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list) override;
    DWORD ResumeThread(HANDLE thread) override;
    UINT GetErrorMode() override;
    UINT SetErrorMode(UINT mode) override;
    BOOL TerminateProcess(HANDLE process, UINT exitCode) override;
    BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) override;
    HANDLE CreateJobObjectW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name) override;
    BOOL SetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS infoClass, LPVOID info,
                                 DWORD size) override;
    BOOL QueryInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS infoClass, LPVOID info,
                                   DWORD size, LPDWORD returnedSize) override;
    BOOL AssignProcessToJobObject(HANDLE job, HANDLE process) override;
    BOOL TerminateJobObject(HANDLE job, UINT exitCode) override;
    HANDLE CreateThread(LPTHREAD_START_ROUTINE start, LPVOID parameter) override;
    BOOL CancelSynchronousIo(HANDLE thread) override;
    BOOL CreatePipe(PHANDLE readEnd, PHANDLE writeEnd, LPSECURITY_ATTRIBUTES attributes,
                    DWORD size) override;
    HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD shareMode,
                       LPSECURITY_ATTRIBUTES attributes, DWORD disposition,
                       DWORD flagsAndAttributes) override;
    BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead) override;
    DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) override;
    DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                 DWORD milliseconds) override;
    BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags) override;
    BOOL CloseHandle(HANDLE handle) override;
    DWORD GetLastError() override;
    std::wstring MessageText(DWORD code) override;
    void* Reallocate(void* block, size_t size) override;
    void Free(void* block) override;
    ULONGLONG GetTickCount64() override { return ::GetTickCount64(); }
    LONGLONG QueryPerformanceCounter() override;
    LONGLONG QueryPerformanceFrequency() override { return 1000; }
    UINT AnsiCodePage() override { return 1252; }
    UINT OemCodePage() override { return 850; }
    BOOL IsValidCodePage(UINT codePage) override;

private:
    bool Fails(const std::string& call);
    void Record(const std::string& call);
    BOOL End(const std::string& call, HANDLE what, UINT exitCode);  // the job or the process
    void EndProgram(DWORD exitCode);  // under the lock

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
    std::set<HANDLE> fakeOpen_;
    std::set<HANDLE> inheritable_;
    std::map<HANDLE, std::string> processNames_;  // real events standing for processes
    HANDLE currentProcess_ = nullptr;
    int created_ = 0;
    DWORD exitCode_ = STILL_ACTIVE;
    std::string pipe_;
    bool writersClosed_ = false;
    DWORD nextReadError_ = ERROR_SUCCESS;
    bool readPending_ = false;
    bool cancelled_ = false;
    std::map<void*, size_t> blocks_;
};

}  // namespace fake
