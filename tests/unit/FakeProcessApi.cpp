#include "FakeProcessApi.h"

#include "os/ChildCreation.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace fake {

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

std::string NameOf(HANDLE handle) {
    if (handle == kJob) return "job";
    if (handle == kReadEnd) return "read";
    if (handle == kWriteEnd) return "write";
    if (handle == kNul) return "nul";
    if (handle == kThread) return "thread";
    return "unknown";
}

}  // namespace

FakeProcessApi::FakeProcessApi() = default;

FakeProcessApi::~FakeProcessApi() {
    for (const auto& process : processNames_) ::CloseHandle(process.first);
    for (const auto& block : blocks_) std::free(block.first);
}

void FakeProcessApi::Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
}

bool FakeProcessApi::Fails(const std::string& call) {
    Record(call);
    if (failing != call) return false;
    lastError = failError;
    return true;
}

std::vector<std::string> FakeProcessApi::Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

size_t FakeProcessApi::Count(const std::string& call) const {
    const std::vector<std::string> calls = Calls();
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
}

std::set<HANDLE> FakeProcessApi::OpenFakeHandles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<HANDLE> open = fakeOpen_;
    for (const auto& process : processNames_) {
        if (process.second == "process") open.insert(process.first);
    }
    return open;
}

size_t FakeProcessApi::LiveBlocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_.size();
}

void FakeProcessApi::Write(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    pipe_ += bytes;
    changed_.notify_all();
}

void FakeProcessApi::CloseOutput() {
    std::lock_guard<std::mutex> lock(mutex_);
    writersClosed_ = true;
    changed_.notify_all();
}

void FakeProcessApi::Exit(DWORD exitCode) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (exitCode_ == STILL_ACTIVE) exitCode_ = exitCode;
    ::SetEvent(currentProcess_);
}

void FakeProcessApi::FailNextRead(DWORD error) {
    std::lock_guard<std::mutex> lock(mutex_);
    nextReadError_ = error;
    changed_.notify_all();
}

BOOL FakeProcessApi::End(const std::string& call, HANDLE what, UINT exitCode) {
    Record(call);
    std::lock_guard<std::mutex> lock(mutex_);
    terminated.emplace_back(what, exitCode);
    EndProgram(exitCode);
    return TRUE;
}

void FakeProcessApi::EndProgram(DWORD exitCode) {
    if (exitCode_ == STILL_ACTIVE) exitCode_ = exitCode;
    ::SetEvent(currentProcess_);
    if (!endingKeepsThePipe) writersClosed_ = true;
    changed_.notify_all();
}

BOOL FakeProcessApi::CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES,
                                    LPSECURITY_ATTRIBUTES, BOOL inherit, DWORD flags, LPVOID,
                                    LPCWSTR directory, LPSTARTUPINFOW startupInfo,
                                    LPPROCESS_INFORMATION info) {
    commandLines.push_back(applicationName ? L"<application given>" : commandLine);
    creationFlags.push_back(flags);
    currentDirectoryGiven = directory != nullptr;
    currentDirectory = directory ? directory : L"";
    startup = *startupInfo;
    inheritHandles = inherit;
    errorModeAtCreation.push_back(GetErrorMode());
    creationLockHeld.push_back(os::ChildCreationLock::HeldByThisThread());
    if (Fails("CreateProcess")) return FALSE;
    const HANDLE process = ::CreateEventW(nullptr, /*bManualReset=*/TRUE, FALSE, nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    processNames_[process] = "process";
    // A second program (after a refused job) starts afresh; the first keeps what the test set.
    if (++created_ > 1) {
        exitCode_ = STILL_ACTIVE;
        writersClosed_ = false;
    }
    if (exitCode_ != STILL_ACTIVE) ::SetEvent(process);
    currentProcess_ = process;
    fakeOpen_.insert(kThread);
    info->hProcess = process;
    info->hThread = kThread;
    info->dwProcessId = 4242;
    info->dwThreadId = 4243;
    return TRUE;
}

BOOL FakeProcessApi::InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD,
                                                       PSIZE_T size) {
    if (!list) {
        if (Fails("AttributeList")) return FALSE;
        *size = 64;
        lastError = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    Record("InitializeAttributes");
    return TRUE;
}

BOOL FakeProcessApi::UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD_PTR attribute,
                                               PVOID value, SIZE_T size) {
    if (Fails("UpdateAttribute")) return FALSE;
    if (attribute == PROC_THREAD_ATTRIBUTE_HANDLE_LIST) {
        const HANDLE* handles = static_cast<const HANDLE*>(value);
        handleList.assign(handles, handles + size / sizeof(HANDLE));
        // "UpdateProcThreadAttribute": the handles in the list must be inheritable.
        std::lock_guard<std::mutex> lock(mutex_);
        for (const HANDLE handle : handleList) {
            if (!inheritable_.count(handle)) calls_.push_back("listed but not inheritable");
        }
    }
    return TRUE;
}

void FakeProcessApi::DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST) {
    Record("DeleteAttributes");
}

DWORD FakeProcessApi::ResumeThread(HANDLE) {
    return Fails("Resume") ? static_cast<DWORD>(-1) : 1;
}

UINT FakeProcessApi::GetErrorMode() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errorMode;
}

UINT FakeProcessApi::SetErrorMode(UINT mode) {
    Record("SetErrorMode");
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(errorMode, mode);
}

BOOL FakeProcessApi::TerminateProcess(HANDLE process, UINT exitCode) {
    return End("TerminateProcess", process, exitCode);
}

BOOL FakeProcessApi::GetExitCodeProcess(HANDLE, LPDWORD exitCode) {
    std::lock_guard<std::mutex> lock(mutex_);
    *exitCode = exitCode_;
    return TRUE;
}

HANDLE FakeProcessApi::CreateJobObjectW(LPSECURITY_ATTRIBUTES, LPCWSTR) {
    if (Fails("CreateJob")) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    fakeOpen_.insert(kJob);
    return kJob;
}

BOOL FakeProcessApi::SetInformationJobObject(HANDLE, JOBOBJECTINFOCLASS infoClass, LPVOID info,
                                             DWORD size) {
    if (Fails("SetJobLimits")) return FALSE;
    if (infoClass == JobObjectExtendedLimitInformation &&
        size == sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION)) {
        jobLimitFlags = static_cast<JOBOBJECT_EXTENDED_LIMIT_INFORMATION*>(info)
                            ->BasicLimitInformation.LimitFlags;
    }
    return TRUE;
}

BOOL FakeProcessApi::QueryInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS infoClass, LPVOID info,
                                               DWORD size, LPDWORD) {
    Record("QueryOwnJob");
    if (job || infoClass != JobObjectExtendedLimitInformation ||
        size != sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) || !ownJobAllowsBreakaway) {
        lastError = ERROR_ACCESS_DENIED;
        return FALSE;
    }
    static_cast<JOBOBJECT_EXTENDED_LIMIT_INFORMATION*>(info)->BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    return TRUE;
}

BOOL FakeProcessApi::AssignProcessToJobObject(HANDLE, HANDLE) {
    Record("Assign");
    std::lock_guard<std::mutex> lock(mutex_);
    if (assignResults.empty()) return TRUE;
    const BOOL result = assignResults.front();
    assignResults.pop_front();
    if (!result) lastError = ERROR_ACCESS_DENIED;
    return result;
}

BOOL FakeProcessApi::TerminateJobObject(HANDLE job, UINT exitCode) {
    return End("TerminateJob", job, exitCode);
}

HANDLE FakeProcessApi::CreateThread(LPTHREAD_START_ROUTINE start, LPVOID parameter) {
    if (Fails("CreateThread")) return nullptr;
    const HANDLE thread = ::CreateThread(nullptr, 0, start, parameter, 0, nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    processNames_[thread] = "reader";
    return thread;
}

BOOL FakeProcessApi::CancelSynchronousIo(HANDLE) {
    Record("CancelRead");
    std::lock_guard<std::mutex> lock(mutex_);
    if (!readPending_) {
        lastError = ERROR_NOT_FOUND;
        return FALSE;
    }
    cancelled_ = true;
    changed_.notify_all();
    return TRUE;
}

BOOL FakeProcessApi::CreatePipe(PHANDLE readEnd, PHANDLE writeEnd, LPSECURITY_ATTRIBUTES attributes,
                                DWORD) {
    if (Fails("CreatePipe")) return FALSE;
    if (attributes && attributes->bInheritHandle) Record("inheritable pipe");
    std::lock_guard<std::mutex> lock(mutex_);
    fakeOpen_.insert(kReadEnd);
    fakeOpen_.insert(kWriteEnd);
    if (attributes && attributes->bInheritHandle) inheritable_.insert({kReadEnd, kWriteEnd});
    *readEnd = kReadEnd;
    *writeEnd = kWriteEnd;
    return TRUE;
}

HANDLE FakeProcessApi::CreateFileW(LPCWSTR name, DWORD, DWORD, LPSECURITY_ATTRIBUTES attributes,
                                   DWORD, DWORD) {
    if (Fails("OpenNul")) return INVALID_HANDLE_VALUE;
    if (std::wstring(name) != L"NUL" || !attributes || !attributes->bInheritHandle) {
        Record("OpenNul: not an inheritable NUL");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    fakeOpen_.insert(kNul);
    if (attributes && attributes->bInheritHandle) inheritable_.insert(kNul);
    return kNul;
}

BOOL FakeProcessApi::ReadFile(HANDLE, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead) {
    Record("Read");
    std::unique_lock<std::mutex> lock(mutex_);
    readPending_ = true;
    changed_.wait(lock, [&] {
        return !pipe_.empty() || writersClosed_ || cancelled_ || nextReadError_ != ERROR_SUCCESS;
    });
    readPending_ = false;
    *bytesRead = 0;
    if (cancelled_) {
        cancelled_ = false;
        lastError = ERROR_OPERATION_ABORTED;
        return FALSE;
    }
    if (nextReadError_ != ERROR_SUCCESS) {
        lastError = std::exchange(nextReadError_, static_cast<DWORD>(ERROR_SUCCESS));
        return FALSE;
    }
    if (pipe_.empty()) {
        lastError = ERROR_BROKEN_PIPE;
        return FALSE;
    }
    const size_t count = std::min<size_t>(bytesToRead, pipe_.size());
    std::memcpy(buffer, pipe_.data(), count);
    pipe_.erase(0, count);
    *bytesRead = static_cast<DWORD>(count);
    return TRUE;
}

DWORD FakeProcessApi::WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return ::WaitForSingleObject(handle, milliseconds);
}

DWORD FakeProcessApi::WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                             DWORD milliseconds) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        waitLimits.push_back(milliseconds);
    }
    Record("Wait");
    if (onWait) onWait();
    return ::WaitForMultipleObjects(count, handles, waitAll, milliseconds);
}

BOOL FakeProcessApi::SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags) {
    if (Fails("SetHandleInformation")) return FALSE;
    if (handle == kWriteEnd && mask == HANDLE_FLAG_INHERIT && flags == HANDLE_FLAG_INHERIT) {
        Record("write end inheritable");
    }
    if (mask & HANDLE_FLAG_INHERIT) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (flags & HANDLE_FLAG_INHERIT) {
            inheritable_.insert(handle);
        } else {
            inheritable_.erase(handle);
        }
    }
    return TRUE;
}

BOOL FakeProcessApi::CloseHandle(HANDLE handle) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto real = processNames_.find(handle);
    if (real != processNames_.end()) {
        const std::string name = real->second;
        processNames_.erase(real);
        if (handle == currentProcess_) currentProcess_ = nullptr;
        calls_.push_back("Close " + name);
        return ::CloseHandle(handle);
    }
    fakeOpen_.erase(handle);
    inheritable_.erase(handle);
    calls_.push_back("Close " + NameOf(handle));
    return TRUE;
}

DWORD FakeProcessApi::GetLastError() { return lastError; }

std::wstring FakeProcessApi::MessageText(DWORD code) {
    return L"System message " + std::to_wstring(code) + L".";
}

void* FakeProcessApi::Reallocate(void* block, size_t size) {
    if (size > memoryLimit) return nullptr;
    void* grown = std::realloc(block, size);
    if (!grown) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    blocks_.erase(block);
    blocks_[grown] = size;
    return grown;
}

void FakeProcessApi::Free(void* block) {
    if (!block) return;
    std::free(block);
    std::lock_guard<std::mutex> lock(mutex_);
    blocks_.erase(block);
}

LONGLONG FakeProcessApi::QueryPerformanceCounter() {
    return static_cast<LONGLONG>(::GetTickCount64());
}

BOOL FakeProcessApi::IsValidCodePage(UINT codePage) {
    return codePage == 437 || codePage == 850 || codePage == 932 || codePage == 1252 ||
           codePage == CP_UTF8;
}

}  // namespace fake
