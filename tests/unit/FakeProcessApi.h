#pragma once
// A scripted stand-in for the runner's os layer. The program, its pipes, its job and the
// completion port are fakes the test drives (Write, WriteError, CloseOutput, Exit, the input's
// side); threads, and the events that stand for the program's process handle and a stream's end,
// are real, so that the runner's waits, its reading threads, its writers and their cancellation
// behave as they do.

#include "os/ProcessApi.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace fake {

inline const HANDLE kJob = reinterpret_cast<HANDLE>(0x300);
// The first pipe made: the output's, as the runner makes it first.
inline const HANDLE kReadEnd = reinterpret_cast<HANDLE>(0x310);
inline const HANDLE kWriteEnd = reinterpret_cast<HANDLE>(0x314);
inline const HANDLE kNul = reinterpret_cast<HANDLE>(0x320);
inline const HANDLE kThread = reinterpret_cast<HANDLE>(0x330);
inline const HANDLE kPort = reinterpret_cast<HANDLE>(0x3a0);

// Which of the program's standard streams a pipe carries, as the handles it was given tell.
enum class Stream { Unknown, Output, Errors, Input };

class FakeProcessApi : public os::ProcessApi {
public:
    FakeProcessApi();
    ~FakeProcessApi() override;

    // The call named here ("CreatePipe" (also the output's named pipe), "OpenPipe",
    // "CreateProcess", "CreateJob", "SetJobLimits", "OpenNul", "AttributeList", "CreateThread",
    // "CreatePort", "TieToPort", "CreateEvent", "Resume", "Read", "Write", "OpenThread",
    // "GetEnvironment", ...) fails with this error.
    std::string failing;
    DWORD failError = ERROR_ACCESS_DENIED;
    int failTimes = -1;                 // how many times it fails (-1: every time)
    std::deque<BOOL> assignResults;     // one per AssignProcessToJobObject, then TRUE
    bool ownJobAllowsBreakaway = false; // the server's own job, as QueryInformationJobObject says
    bool endingKeepsThePipe = false;    // a writer outside the job holds the pipes after the end
    size_t memoryLimit = static_cast<size_t>(-1);  // Reallocate fails above this size
    std::function<void()> onWait;       // runs at each WaitForMultipleObjects, before it waits
    // Runs once, at the next look at the program's process handle that does not wait
    // (WaitForSingleObject(process, 0)), before the look: another thread's call in between.
    std::function<void()> onceAtProcessLook;
    std::vector<DWORD> waitLimits;      // the milliseconds of each WaitForMultipleObjects
    // The milliseconds of each WaitForSingleObject with a limit other than 0 and INFINITE (a
    // pause); with pausesPassAtOnce such a wait on a handle not signaled times out at once, as
    // if the clock had moved on by the limit.
    std::vector<DWORD> timedWaits;
    bool pausesPassAtOnce = false;
    UINT errorMode = 0;                 // the server process's, as GetErrorMode reads it
    std::vector<std::wstring> serverEnvironment = {L"=C:=C:\\server", L"PATH=C:\\Windows",
                                                   L"TEMP=C:\\Temp"};
    size_t inputRoom = static_cast<size_t>(-1);  // what the input pipe holds unread
    std::map<UINT, UINT> maxCharSizes;  // GetCPInfo's MaxCharSize for these code pages
    DWORD processors = 2;               // as GetSystemInfo reports them

    // Asking the program to stop. The server's side: the helper it starts (told apart from the
    // program by its switch) ends at once with what `helper` returns (ERROR_SUCCESS: a console had
    // Ctrl+C), and its program's tree's top-level windows.
    std::function<DWORD(const std::wstring& commandLine)> helper = [](const std::wstring&) {
        return static_cast<DWORD>(ERROR_SUCCESS);
    };
    std::vector<std::wstring> helperCommandLines;  // "CreateHelper" fails as "CreateProcess" does
    std::vector<DWORD> helperCreationFlags;
    std::vector<BOOL> helperInheritHandles;
    std::vector<bool> helperCreationLockHeld;
    struct Window {
        HWND window;
        DWORD processId;
    };
    std::vector<Window> windows;      // what EnumWindows finds
    std::vector<HWND> closeRequests;  // the windows WM_CLOSE was posted to
    // The job's other processes (the program itself is listed while it runs); those that have
    // ended since (OpenProcess fails), and ids a process outside the job took over meanwhile.
    std::vector<DWORD> jobChildren;
    std::set<DWORD> goneProcesses;
    std::set<DWORD> reusedIds;
    // The helper's side: which processes have a console (process id: console number), and what
    // GenerateConsoleCtrlEvent does.
    std::map<DWORD, int> consoles;
    std::map<int, std::vector<DWORD>> consoleProcesses;  // GetConsoleProcessList's answer
    DWORD generateError = ERROR_SUCCESS;                  // set: the signal fails with it
    std::vector<int> signalledConsoles;

    // The program's side.
    void Write(const std::string& bytes);       // to standard output
    void WriteError(const std::string& bytes);  // to standard error (its own pipe, or the output's)
    // A zero-length WriteFile to standard output: a waiting read completes with 0 bytes
    // ("ReadFile": on a pipe, the other end wrote nothing).
    void WriteEmpty();
    void CloseOutput();           // every writer has closed standard output and standard error
    void Exit(DWORD exitCode);    // the program itself ends, and with it its reading of the input
    void FailNextRead(DWORD error);
    std::string Input() const;                  // everything written to standard input so far
    std::string TakeInput();                    // reads it: the pipe has room again
    std::string AwaitInput(size_t count) const; // once that much has come, or the server closed
    bool InputClosedByServer() const;
    void StopReadingInput();      // the program closes its standard input

    // What happened.
    std::vector<std::string> Calls() const;
    size_t Count(const std::string& call) const;
    std::vector<std::wstring> commandLines;  // one per CreateProcessW
    std::vector<std::wstring> pipeNames;     // one per CreateNamedPipeW
    static const std::vector<unsigned char> kOwnUserDescriptor;  // what OwnUserOnlyDescriptor gives
    unsigned char nextRandom = 0xa0;  // GenerateRandom's bytes count up from here
    std::vector<DWORD> creationFlags;
    std::vector<UINT> errorModeAtCreation;  // the mode the program would inherit
    std::vector<bool> creationLockHeld;     // os::ChildCreationLock, by the creating thread
    // The same lock, by the thread that makes a handle inheritable (or opens one so) and by the
    // one that closes an inheritable handle: one entry each time.
    std::vector<bool> inheritableLockHeld;
    std::wstring currentDirectory;
    bool currentDirectoryGiven = false;
    STARTUPINFOW startup = {};
    std::vector<HANDLE> handleList;
    std::set<HANDLE> madeInheritable;
    BOOL inheritHandles = FALSE;
    bool environmentGiven = false;
    std::vector<std::wstring> environment;  // the block's entries, when one was given
    DWORD jobLimitFlags = 0;
    std::vector<std::pair<HANDLE, UINT>> terminated;  // job or process, and the exit code
    std::set<HANDLE> OpenFakeHandles() const;
    size_t LiveBlocks() const;  // memory and environment copies not yet given back
    Stream StreamOf(HANDLE pipeEnd) const;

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
    HANDLE OpenThread(DWORD access, BOOL inheritHandle, DWORD threadId) override;
    DWORD GetCurrentThreadId() override { return ::GetCurrentThreadId(); }
    BOOL CreatePipe(PHANDLE readEnd, PHANDLE writeEnd, LPSECURITY_ATTRIBUTES attributes,
                    DWORD size) override;
    HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD shareMode,
                       LPSECURITY_ATTRIBUTES attributes, DWORD disposition,
                       DWORD flagsAndAttributes) override;
    BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead) override;
    // Records "named pipe: not the own user's descriptor" unless the attributes carry
    // OwnUserOnlyDescriptor's bytes, not inheritable.
    HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                            DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeout,
                            LPSECURITY_ATTRIBUTES attributes) override;
    std::vector<unsigned char> OwnUserOnlyDescriptor() override;  // fails as "Descriptor"
    BOOL GenerateRandom(PUCHAR buffer, ULONG size) override;      // fails as "Random"
    // Completes at once when the pipe has bytes (through the port), fails at once at its end or
    // with FailNextRead's error; otherwise waits for the program's side.
    BOOL ReadFileOverlapped(HANDLE file, LPVOID buffer, DWORD bytesToRead,
                            LPOVERLAPPED overlapped) override;
    BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) override;
    HANDLE CreateIoCompletionPort(HANDLE file, HANDLE port, ULONG_PTR key,
                                  DWORD concurrentThreads) override;
    BOOL GetQueuedCompletionStatus(HANDLE port, LPDWORD bytes, PULONG_PTR key,
                                   LPOVERLAPPED* overlapped, DWORD milliseconds) override;
    BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key,
                                    LPOVERLAPPED overlapped) override;
    HANDLE CreateEventW(BOOL manualReset, BOOL initialState) override;
    BOOL SetEvent(HANDLE event) override { return ::SetEvent(event); }
    // The system's own wait on the real event that stands for the handle ("RegisterWait").
    BOOL RegisterWaitForSingleObject(PHANDLE wait, HANDLE object, WAITORTIMERCALLBACK callback,
                                     PVOID context) override;
    BOOL UnregisterWait(HANDLE wait) override;
    size_t RegisteredWaits() const;  // not yet unregistered
    DWORD GetCurrentProcessId() override { return 77; }
    DWORD ProcessorCount() override { return processors; }
    BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite,
                   LPDWORD bytesWritten) override;
    LPWCH GetEnvironmentStringsW() override;
    BOOL FreeEnvironmentStringsW(LPWCH block) override;
    int CompareStringOrdinal(LPCWCH first, int firstLength, LPCWCH second, int secondLength,
                             BOOL ignoreCase) override {
        return ::CompareStringOrdinal(first, firstLength, second, secondLength, ignoreCase);
    }
    DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) override;
    DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                 DWORD milliseconds) override;
    BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags) override;
    BOOL CloseHandle(HANDLE handle) override;
    DWORD GetLastError() override;
    std::wstring MessageText(DWORD code) override;
    void* Reallocate(void* block, size_t size) override;
    void Free(void* block) override;
    DWORD GetModuleFileNameW(LPWSTR buffer, DWORD size) override;
    HANDLE OpenProcess(DWORD access, BOOL inheritHandle, DWORD processId) override;
    BOOL IsProcessInJob(HANDLE process, HANDLE job, PBOOL result) override;
    BOOL EnumWindows(WNDENUMPROC callback, LPARAM parameter) override;
    DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId) override;
    BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
    BOOL AttachConsole(DWORD processId) override;
    BOOL FreeConsole() override;
    BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) override;
    BOOL GenerateConsoleCtrlEvent(DWORD event, DWORD processGroupId) override;
    DWORD GetConsoleProcessList(LPDWORD processIds, DWORD count) override;
    void Sleep(DWORD milliseconds) override { Record("Sleep " + std::to_string(milliseconds)); }
    ULONGLONG GetTickCount64() override { return ::GetTickCount64(); }
    LONGLONG QueryPerformanceCounter() override;
    LONGLONG QueryPerformanceFrequency() override { return 1000; }
    UINT AnsiCodePage() override { return 1252; }
    UINT OemCodePage() override { return 850; }
    BOOL IsValidCodePage(UINT codePage) override;
    // The system's own tables: the fake programs speak real code pages; those named in
    // maxCharSizes stand for code pages this system may lack.
    BOOL GetCPInfo(UINT codePage, LPCPINFO info) override;
    BOOL IsDBCSLeadByteEx(UINT codePage, BYTE byte) override {
        return ::IsDBCSLeadByteEx(codePage, byte);
    }

private:
    struct Pipe {
        HANDLE readEnd;
        HANDLE writeEnd;
        Stream stream = Stream::Unknown;
        std::wstring name;  // a named pipe's
    };
    struct PendingRead {
        HANDLE file;
        char* buffer;
        DWORD size;
        LPOVERLAPPED operation;
    };
    struct Packet {
        BOOL done;
        DWORD bytes;
        ULONG_PTR key;
        LPOVERLAPPED operation;
        DWORD error;
    };
    // What one of the program's streams holds and who still has it open.
    struct Channel {
        std::string bytes;
        int emptyWrites = 0;         // zero-length writes not yet read, after `bytes`
        bool writersClosed = false;  // output, errors: nobody writes any more
        bool readerClosed = false;   // input: the program no longer reads
        bool serverClosed = false;   // input: the server has closed its end
    };

    bool Fails(const std::string& call);
    Pipe& NewPipe();  // under the lock
    // Under the lock: whether the read can end now, and how.
    bool ReadEnds(const PendingRead& read, Packet& packet);
    void CompleteReads();  // under the lock: the waiting reads that can end now do
    void Record(const std::string& call);
    BOOL End(const std::string& call, HANDLE what, UINT exitCode);  // the job or the process
    void EndProgram(DWORD exitCode);  // under the lock
    void NameStreams();               // under the lock, from the startup handles
    bool ErrorsSeparate() const;      // under the lock
    Channel* ChannelOf(HANDLE pipeEnd);  // under the lock
    std::string NameOf(HANDLE handle) const;  // under the lock
    // Blocks the calling thread until `ready` holds or the thread's operation is cancelled.
    bool WaitUncancelled(std::unique_lock<std::mutex>& lock, const char* operation,
                         const std::function<bool()>& ready);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> calls_;
    std::set<HANDLE> fakeOpen_;
    std::set<HANDLE> inheritable_;
    std::map<HANDLE, std::string> processNames_;  // real events and threads
    std::map<HANDLE, DWORD> threadIds_;
    std::map<DWORD, std::string> pending_;  // thread id: the read or write it is blocked in
    std::set<DWORD> cancelled_;
    std::vector<Pipe> pipes_;
    HANDLE currentProcess_ = nullptr;
    int created_ = 0;
    DWORD exitCode_ = STILL_ACTIVE;
    Channel output_;
    Channel errors_;
    Channel input_;
    DWORD nextReadError_ = ERROR_SUCCESS;
    std::vector<PendingRead> reads_;
    std::deque<Packet> packets_;     // the completion port's queue
    std::map<HANDLE, ULONG_PTR> keys_;  // the handles tied to the port
    std::map<void*, size_t> blocks_;
    std::set<HANDLE> waits_;  // registered, not yet unregistered
    std::map<const wchar_t*, std::unique_ptr<std::wstring>> environmentCopies_;
    std::map<HANDLE, DWORD> helperExits_;  // a helper's process handle: its exit code
    int attachedConsole_ = 0;              // the helper's side: 0, none
    std::map<HANDLE, DWORD> openedProcesses_;  // OpenProcess's handles: their ids
    BOOL CreateHelper(LPWSTR commandLine, BOOL inherit, DWORD flags, LPPROCESS_INFORMATION info);
};

}  // namespace fake
