#include "FakeProcessApi.h"

#include "os/ChildCreation.h"
#include "runner/Interrupt.h"

#include <algorithm>
#include <cstddef>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace fake {

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

// The pipes' handles in the order CreatePipe hands them out.
const ULONG_PTR kPipeHandles[] = {0x310, 0x340, 0x350, 0x360, 0x370};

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

const std::vector<unsigned char> FakeProcessApi::kOwnUserDescriptor = {'S', 'D', 'u', 's', 'e', 'r'};

bool FakeProcessApi::Fails(const std::string& call) {
    Record(call);
    if (failing != call || failTimes == 0) return false;
    if (failTimes > 0) --failTimes;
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
    for (const auto& real : processNames_) {
        if (real.second == "process" || real.second == "writer thread" || real.second == "reader") {
            open.insert(real.first);
        }
    }
    return open;
}

size_t FakeProcessApi::LiveBlocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_.size() + environmentCopies_.size();
}

Stream FakeProcessApi::StreamOf(HANDLE pipeEnd) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Pipe& pipe : pipes_) {
        if (pipe.readEnd == pipeEnd || pipe.writeEnd == pipeEnd) return pipe.stream;
    }
    return Stream::Unknown;
}

std::string FakeProcessApi::NameOf(HANDLE handle) const {
    if (handle == kJob) return "job";
    if (handle == kNul) return "nul";
    if (handle == kThread) return "thread";
    if (handle == kPort) return "port";
    if (openedProcesses_.count(handle) != 0) return "tree process";
    for (const Pipe& pipe : pipes_) {
        if (pipe.readEnd != handle && pipe.writeEnd != handle) continue;
        const std::string end = pipe.readEnd == handle ? "read" : "write";
        switch (pipe.stream) {
            case Stream::Output: return end;
            case Stream::Errors: return "error " + end;
            case Stream::Input: return "input " + end;
            case Stream::Unknown: return "pipe " + end;
        }
    }
    return "unknown";
}

FakeProcessApi::Channel* FakeProcessApi::ChannelOf(HANDLE pipeEnd) {
    for (const Pipe& pipe : pipes_) {
        if (pipe.readEnd != pipeEnd && pipe.writeEnd != pipeEnd) continue;
        switch (pipe.stream) {
            case Stream::Output: return &output_;
            case Stream::Errors: return &errors_;
            case Stream::Input: return &input_;
            case Stream::Unknown: return nullptr;
        }
    }
    return nullptr;
}

void FakeProcessApi::Write(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    output_.bytes += bytes;
    CompleteReads();
    changed_.notify_all();
}

void FakeProcessApi::WriteEmpty() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++output_.emptyWrites;
    CompleteReads();
    changed_.notify_all();
}

bool FakeProcessApi::ErrorsSeparate() const {
    return std::any_of(pipes_.begin(), pipes_.end(),
                       [](const Pipe& pipe) { return pipe.stream == Stream::Errors; });
}

// Before the program is made, its errors wait on their own; merged, they join the output.
void FakeProcessApi::WriteError(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    (created_ == 0 || ErrorsSeparate() ? errors_ : output_).bytes += bytes;
    CompleteReads();
    changed_.notify_all();
}

void FakeProcessApi::CloseOutput() {
    std::lock_guard<std::mutex> lock(mutex_);
    output_.writersClosed = true;
    errors_.writersClosed = true;
    CompleteReads();
    changed_.notify_all();
}

void FakeProcessApi::Exit(DWORD exitCode) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (exitCode_ == STILL_ACTIVE) exitCode_ = exitCode;
    if (!endingKeepsThePipe) input_.readerClosed = true;
    ::SetEvent(currentProcess_);
    changed_.notify_all();
}

void FakeProcessApi::FailNextRead(DWORD error) {
    std::lock_guard<std::mutex> lock(mutex_);
    nextReadError_ = error;
    CompleteReads();
    changed_.notify_all();
}

std::string FakeProcessApi::Input() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return input_.bytes;
}

std::string FakeProcessApi::TakeInput() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string taken = std::exchange(input_.bytes, std::string());
    changed_.notify_all();
    return taken;
}

std::string FakeProcessApi::AwaitInput(size_t count) const {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return input_.bytes.size() >= count || input_.serverClosed; });
    return input_.bytes;
}

bool FakeProcessApi::InputClosedByServer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return input_.serverClosed;
}

void FakeProcessApi::StopReadingInput() {
    std::lock_guard<std::mutex> lock(mutex_);
    input_.readerClosed = true;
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
    if (!endingKeepsThePipe) {
        output_.writersClosed = true;
        errors_.writersClosed = true;
        input_.readerClosed = true;
    }
    CompleteReads();
    changed_.notify_all();
}

void FakeProcessApi::NameStreams() {
    for (Pipe& pipe : pipes_) {
        if (pipe.writeEnd == startup.hStdOutput) {
            pipe.stream = Stream::Output;
        } else if (pipe.writeEnd == startup.hStdError) {
            pipe.stream = Stream::Errors;
        } else if (pipe.readEnd == startup.hStdInput) {
            pipe.stream = Stream::Input;
        }
    }
    if (!ErrorsSeparate()) output_.bytes += std::exchange(errors_.bytes, std::string());
    CompleteReads();
}

BOOL FakeProcessApi::CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES,
                                    LPSECURITY_ATTRIBUTES, BOOL inherit, DWORD flags, LPVOID block,
                                    LPCWSTR directory, LPSTARTUPINFOW startupInfo,
                                    LPPROCESS_INFORMATION info) {
    if (commandLine && std::wstring(commandLine).find(runner::kInterruptSwitch) != std::wstring::npos) {
        return CreateHelper(commandLine, inherit, flags, info);
    }
    commandLines.push_back(applicationName ? L"<application given>" : commandLine);
    creationFlags.push_back(flags);
    currentDirectoryGiven = directory != nullptr;
    currentDirectory = directory ? directory : L"";
    startup = *startupInfo;
    inheritHandles = inherit;
    errorModeAtCreation.push_back(GetErrorMode());
    creationLockHeld.push_back(os::ChildCreationLock::HeldByThisThread());
    environmentGiven = block != nullptr;
    environment.clear();
    for (auto at = static_cast<const wchar_t*>(block); at && *at != L'\0';) {
        environment.emplace_back(at);
        at += environment.back().size() + 1;
    }
    if (Fails("CreateProcess")) return FALSE;
    const HANDLE process = ::CreateEventW(nullptr, /*bManualReset=*/TRUE, FALSE, nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    NameStreams();
    processNames_[process] = "process";
    // A second program (after a refused job) starts afresh; the first keeps what the test set.
    if (++created_ > 1) {
        exitCode_ = STILL_ACTIVE;
        output_.writersClosed = errors_.writersClosed = false;
        input_.readerClosed = false;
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

BOOL FakeProcessApi::CreateHelper(LPWSTR commandLine, BOOL inherit, DWORD flags,
                                  LPPROCESS_INFORMATION info) {
    helperCommandLines.push_back(commandLine);
    helperCreationFlags.push_back(flags);
    helperInheritHandles.push_back(inherit);
    helperCreationLockHeld.push_back(os::ChildCreationLock::HeldByThisThread());
    if (Fails("CreateHelper")) return FALSE;
    const DWORD exitCode = helper(commandLine);  // it runs and ends before the server waits
    const HANDLE process = ::CreateEventW(nullptr, /*bManualReset=*/TRUE, /*bInitialState=*/TRUE,
                                          nullptr);
    const HANDLE thread = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    processNames_[process] = "helper";
    processNames_[thread] = "helper thread";
    helperExits_[process] = exitCode;
    info->hProcess = process;
    info->hThread = thread;
    info->dwProcessId = 5151;
    info->dwThreadId = 5152;
    return TRUE;
}

DWORD FakeProcessApi::GetModuleFileNameW(LPWSTR buffer, DWORD size) {
    const std::wstring path = L"C:\\server\\morvaneCom.exe";
    if (size <= path.size()) {
        lastError = ERROR_INSUFFICIENT_BUFFER;
        return size;
    }
    path.copy(buffer, path.size());
    buffer[path.size()] = L'\0';
    return static_cast<DWORD>(path.size());
}

HANDLE FakeProcessApi::OpenProcess(DWORD, BOOL, DWORD processId) {
    Record("OpenProcess " + std::to_string(processId));
    std::lock_guard<std::mutex> lock(mutex_);
    if (goneProcesses.count(processId) != 0) {
        lastError = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    const HANDLE handle = reinterpret_cast<HANDLE>(0x10000 + 4 * openedProcesses_.size());
    openedProcesses_[handle] = processId;
    fakeOpen_.insert(handle);
    return handle;
}

BOOL FakeProcessApi::IsProcessInJob(HANDLE process, HANDLE job, PBOOL result) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto opened = openedProcesses_.find(process);
    *result = job == kJob && opened != openedProcesses_.end() &&
              reusedIds.count(opened->second) == 0;
    return TRUE;
}

BOOL FakeProcessApi::EnumWindows(WNDENUMPROC callback, LPARAM parameter) {
    Record("EnumWindows");
    for (const Window& each : windows) {
        if (!callback(each.window, parameter)) break;
    }
    return TRUE;
}

DWORD FakeProcessApi::GetWindowThreadProcessId(HWND window, LPDWORD processId) {
    for (const Window& each : windows) {
        if (each.window == window) {
            if (processId) *processId = each.processId;
            return 1;
        }
    }
    return 0;
}

BOOL FakeProcessApi::PostMessageW(HWND window, UINT message, WPARAM, LPARAM) {
    Record(message == WM_CLOSE ? "PostMessage WM_CLOSE" : "PostMessage");
    if (message == WM_CLOSE) closeRequests.push_back(window);
    return TRUE;
}

BOOL FakeProcessApi::AttachConsole(DWORD processId) {
    Record("AttachConsole " + std::to_string(processId));
    if (attachedConsole_ != 0) {
        lastError = ERROR_ACCESS_DENIED;  // one console at a time
        return FALSE;
    }
    const auto console = consoles.find(processId);
    if (console == consoles.end()) {
        lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    attachedConsole_ = console->second;
    return TRUE;
}

BOOL FakeProcessApi::FreeConsole() {
    Record("FreeConsole");
    attachedConsole_ = 0;
    return TRUE;
}

BOOL FakeProcessApi::SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
    if (!handler) {
        Record(add ? "IgnoreCtrlC" : "HeedCtrlC");
    } else {
        // The handler must answer that the event was handled.
        Record(std::string(add ? "AddHandler" : "RemoveHandler") +
               (handler(CTRL_C_EVENT) ? " (handles)" : " (passes)"));
    }
    return TRUE;
}

BOOL FakeProcessApi::GenerateConsoleCtrlEvent(DWORD event, DWORD processGroupId) {
    Record("Generate " + std::string(event == CTRL_C_EVENT ? "CtrlC" : "other") + " group " +
           std::to_string(processGroupId));
    if (attachedConsole_ == 0) {
        lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (generateError != ERROR_SUCCESS) {
        lastError = generateError;
        return FALSE;
    }
    signalledConsoles.push_back(attachedConsole_);
    return TRUE;
}

DWORD FakeProcessApi::GetConsoleProcessList(LPDWORD processIds, DWORD count) {
    Record("GetConsoleProcessList");
    std::vector<DWORD> listed = consoleProcesses[attachedConsole_];
    if (listed.empty()) {
        for (const auto& [id, console] : consoles) {
            if (console == attachedConsole_) listed.push_back(id);
        }
    }
    for (DWORD i = 0; i < listed.size() && i < count; ++i) processIds[i] = listed[i];
    return static_cast<DWORD>(listed.size());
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

BOOL FakeProcessApi::GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto helperExit = helperExits_.find(process);
    *exitCode = helperExit != helperExits_.end() ? helperExit->second : exitCode_;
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
    if (job == kJob && infoClass == JobObjectBasicProcessIdList) {
        Record("ListJob");
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<DWORD> listed = jobChildren;
        if (exitCode_ == STILL_ACTIVE) listed.insert(listed.begin(), 4242);
        auto* list = static_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(info);
        const size_t room =
            (size - offsetof(JOBOBJECT_BASIC_PROCESS_ID_LIST, ProcessIdList)) / sizeof(ULONG_PTR);
        list->NumberOfAssignedProcesses = static_cast<DWORD>(listed.size());
        list->NumberOfProcessIdsInList = static_cast<DWORD>(std::min(room, listed.size()));
        for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) list->ProcessIdList[i] = listed[i];
        return TRUE;
    }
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
    DWORD id = 0;
    const HANDLE thread = ::CreateThread(nullptr, 0, start, parameter, 0, &id);
    std::lock_guard<std::mutex> lock(mutex_);
    processNames_[thread] = "started thread";
    threadIds_[thread] = id;
    return thread;
}

HANDLE FakeProcessApi::OpenThread(DWORD access, BOOL, DWORD threadId) {
    if (Fails("OpenThread")) return nullptr;
    if (access != THREAD_TERMINATE) Record("OpenThread: not THREAD_TERMINATE");
    const HANDLE thread = ::OpenThread(THREAD_TERMINATE | SYNCHRONIZE, FALSE, threadId);
    std::lock_guard<std::mutex> lock(mutex_);
    processNames_[thread] = "writer thread";
    threadIds_[thread] = threadId;
    return thread;
}

// Cancels the read or write the thread is blocked in; like the system, nothing when it is
// between two.
BOOL FakeProcessApi::CancelSynchronousIo(HANDLE thread) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto id = threadIds_.find(thread);
    const auto pending = id == threadIds_.end() ? pending_.end() : pending_.find(id->second);
    if (pending == pending_.end()) {
        calls_.push_back("CancelNothing");
        lastError = ERROR_NOT_FOUND;
        return FALSE;
    }
    calls_.push_back(pending->second == "read" ? "CancelRead" : "CancelWrite");
    cancelled_.insert(pending->first);
    changed_.notify_all();
    return TRUE;
}

bool FakeProcessApi::WaitUncancelled(std::unique_lock<std::mutex>& lock, const char* operation,
                                     const std::function<bool()>& ready) {
    const DWORD me = ::GetCurrentThreadId();
    pending_[me] = operation;
    changed_.wait(lock, [&] { return cancelled_.count(me) > 0 || ready(); });
    pending_.erase(me);
    return cancelled_.erase(me) == 0;
}

FakeProcessApi::Pipe& FakeProcessApi::NewPipe() {
    const ULONG_PTR base = kPipeHandles[pipes_.size() % std::size(kPipeHandles)];
    pipes_.push_back(Pipe{reinterpret_cast<HANDLE>(base), reinterpret_cast<HANDLE>(base + 4)});
    return pipes_.back();
}

BOOL FakeProcessApi::CreatePipe(PHANDLE readEnd, PHANDLE writeEnd, LPSECURITY_ATTRIBUTES attributes,
                                DWORD) {
    if (Fails("CreatePipe")) return FALSE;
    if (attributes && attributes->bInheritHandle) Record("inheritable pipe");
    std::lock_guard<std::mutex> lock(mutex_);
    const Pipe pipe = NewPipe();
    fakeOpen_.insert(pipe.readEnd);
    fakeOpen_.insert(pipe.writeEnd);
    if (attributes && attributes->bInheritHandle) inheritable_.insert({pipe.readEnd, pipe.writeEnd});
    *readEnd = pipe.readEnd;
    *writeEnd = pipe.writeEnd;
    return TRUE;
}

// The server's end of a pipe whose other end CreateFileW opens by its name.
HANDLE FakeProcessApi::CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode,
                                        DWORD maxInstances, DWORD, DWORD, DWORD,
                                        LPSECURITY_ATTRIBUTES attributes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pipeNames.emplace_back(name);
    }
    const auto* descriptor = static_cast<const unsigned char*>(
        attributes && attributes->nLength == sizeof(SECURITY_ATTRIBUTES)
            ? attributes->lpSecurityDescriptor
            : nullptr);
    if (!descriptor || attributes->bInheritHandle ||
        !std::equal(kOwnUserDescriptor.begin(), kOwnUserDescriptor.end(), descriptor)) {
        Record("named pipe: not the own user's descriptor");
    }
    if (Fails("CreatePipe")) return INVALID_HANDLE_VALUE;
    const DWORD wanted = PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
    if ((openMode & wanted) != wanted || !(pipeMode & PIPE_REJECT_REMOTE_CLIENTS) ||
        maxInstances != 1) {
        Record("named pipe: not one overlapped inbound local instance");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Pipe& pipe : pipes_) {
        if (pipe.name == name) {
            lastError = ERROR_ACCESS_DENIED;  // FILE_FLAG_FIRST_PIPE_INSTANCE
            return INVALID_HANDLE_VALUE;
        }
    }
    Pipe& pipe = NewPipe();
    pipe.name = name;
    fakeOpen_.insert(pipe.readEnd);
    return pipe.readEnd;
}

std::vector<unsigned char> FakeProcessApi::OwnUserOnlyDescriptor() {
    if (Fails("Descriptor")) return {};
    return kOwnUserDescriptor;
}

BOOL FakeProcessApi::GenerateRandom(PUCHAR buffer, ULONG size) {
    if (Fails("Random")) return FALSE;
    std::lock_guard<std::mutex> lock(mutex_);
    for (ULONG i = 0; i < size; ++i) buffer[i] = nextRandom++;
    return TRUE;
}

HANDLE FakeProcessApi::CreateFileW(LPCWSTR name, DWORD access, DWORD,
                                   LPSECURITY_ATTRIBUTES attributes, DWORD, DWORD flags) {
    if (std::wstring(name).rfind(L"\\\\.\\pipe\\", 0) == 0) {
        if (Fails("OpenPipe")) return INVALID_HANDLE_VALUE;
        if (!(access & GENERIC_WRITE) || (flags & FILE_FLAG_OVERLAPPED) ||
            (attributes && attributes->bInheritHandle)) {
            Record("OpenPipe: not a synchronous, uninheritable write end");
        }
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Pipe& pipe : pipes_) {
            if (pipe.name != name || fakeOpen_.count(pipe.writeEnd)) continue;
            fakeOpen_.insert(pipe.writeEnd);
            return pipe.writeEnd;
        }
        lastError = ERROR_PIPE_BUSY;
        return INVALID_HANDLE_VALUE;
    }
    if (Fails("OpenNul")) return INVALID_HANDLE_VALUE;
    if (std::wstring(name) != L"NUL" || !attributes || !attributes->bInheritHandle) {
        Record("OpenNul: not an inheritable NUL");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    fakeOpen_.insert(kNul);
    if (attributes && attributes->bInheritHandle) {
        inheritable_.insert(kNul);
        inheritableLockHeld.push_back(os::ChildCreationLock::HeldByThisThread());
    }
    return kNul;
}

BOOL FakeProcessApi::ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead) {
    Record("Read");
    std::unique_lock<std::mutex> lock(mutex_);
    *bytesRead = 0;
    Channel* channel = ChannelOf(file);
    if (!channel || channel == &input_) {
        lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (!WaitUncancelled(lock, "read", [&] {
            return !channel->bytes.empty() || channel->writersClosed ||
                   nextReadError_ != ERROR_SUCCESS;
        })) {
        lastError = ERROR_OPERATION_ABORTED;
        return FALSE;
    }
    if (nextReadError_ != ERROR_SUCCESS) {
        lastError = std::exchange(nextReadError_, static_cast<DWORD>(ERROR_SUCCESS));
        return FALSE;
    }
    if (channel->bytes.empty()) {
        lastError = ERROR_BROKEN_PIPE;
        return FALSE;
    }
    const size_t count = std::min<size_t>(bytesToRead, channel->bytes.size());
    std::memcpy(buffer, channel->bytes.data(), count);
    channel->bytes.erase(0, count);
    *bytesRead = static_cast<DWORD>(count);
    return TRUE;
}

bool FakeProcessApi::ReadEnds(const PendingRead& read, Packet& packet) {
    const auto key = keys_.find(read.file);
    packet = Packet{FALSE, 0, key == keys_.end() ? 0 : key->second, read.operation, ERROR_SUCCESS};
    Channel* channel = ChannelOf(read.file);
    if (nextReadError_ != ERROR_SUCCESS) {
        packet.error = std::exchange(nextReadError_, static_cast<DWORD>(ERROR_SUCCESS));
        return true;
    }
    if (!channel->bytes.empty()) {
        const size_t count = std::min<size_t>(read.size, channel->bytes.size());
        std::memcpy(read.buffer, channel->bytes.data(), count);
        channel->bytes.erase(0, count);
        packet.done = TRUE;
        packet.bytes = static_cast<DWORD>(count);
        return true;
    }
    if (channel->emptyWrites > 0) {
        --channel->emptyWrites;
        packet.done = TRUE;
        return true;
    }
    if (!channel->writersClosed) return false;
    packet.error = ERROR_BROKEN_PIPE;
    return true;
}

void FakeProcessApi::CompleteReads() {
    for (auto read = reads_.begin(); read != reads_.end();) {
        Packet packet;
        if (!ReadEnds(*read, packet)) {
            ++read;
            continue;
        }
        packets_.push_back(packet);
        read = reads_.erase(read);
    }
    changed_.notify_all();
}

BOOL FakeProcessApi::ReadFileOverlapped(HANDLE file, LPVOID buffer, DWORD bytesToRead,
                                        LPOVERLAPPED overlapped) {
    Record("Read");
    std::lock_guard<std::mutex> lock(mutex_);
    Channel* channel = ChannelOf(file);
    if (!channel || channel == &input_) {
        lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (keys_.count(file) == 0) calls_.push_back("Read: not tied to the port");
    const PendingRead read{file, static_cast<char*>(buffer), bytesToRead, overlapped};
    Packet packet;
    if (!ReadEnds(read, packet)) {
        reads_.push_back(read);
        lastError = ERROR_IO_PENDING;
        return FALSE;
    }
    if (!packet.done) {  // failed at once: nothing comes through the port
        lastError = packet.error;
        return FALSE;
    }
    packets_.push_back(packet);
    changed_.notify_all();
    return TRUE;
}

// Like the system: nothing when no read of the handle waits (between two reads).
BOOL FakeProcessApi::CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto read = reads_.begin(); read != reads_.end(); ++read) {
        if (read->file != file || (overlapped && read->operation != overlapped)) continue;
        calls_.push_back("CancelRead");
        const auto key = keys_.find(file);
        packets_.push_back(Packet{FALSE, 0, key == keys_.end() ? 0 : key->second, read->operation,
                                  ERROR_OPERATION_ABORTED});
        reads_.erase(read);
        changed_.notify_all();
        return TRUE;
    }
    calls_.push_back("CancelNothing");
    lastError = ERROR_NOT_FOUND;
    return FALSE;
}

HANDLE FakeProcessApi::CreateIoCompletionPort(HANDLE file, HANDLE port, ULONG_PTR key, DWORD) {
    if (file == INVALID_HANDLE_VALUE) {
        if (Fails("CreatePort")) return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        fakeOpen_.insert(kPort);
        return kPort;
    }
    if (Fails("TieToPort")) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    if (port != kPort || fakeOpen_.count(kPort) == 0) {
        lastError = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    keys_[file] = key;
    return port;
}

BOOL FakeProcessApi::GetQueuedCompletionStatus(HANDLE, LPDWORD bytes, PULONG_PTR key,
                                               LPOVERLAPPED* overlapped, DWORD milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto queued = [this] { return !packets_.empty(); };
    if (milliseconds == INFINITE) {
        changed_.wait(lock, queued);
    } else if (!changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), queued)) {
        *overlapped = nullptr;
        lastError = WAIT_TIMEOUT;
        return FALSE;
    }
    const Packet packet = packets_.front();
    packets_.pop_front();
    *bytes = packet.bytes;
    *key = packet.key;
    *overlapped = packet.operation;
    if (!packet.done) lastError = packet.error;
    return packet.done;
}

BOOL FakeProcessApi::PostQueuedCompletionStatus(HANDLE, DWORD bytes, ULONG_PTR key,
                                                LPOVERLAPPED overlapped) {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.push_back(Packet{TRUE, bytes, key, overlapped, ERROR_SUCCESS});
    changed_.notify_all();
    return TRUE;
}

HANDLE FakeProcessApi::CreateEventW(BOOL manualReset, BOOL initialState) {
    if (Fails("CreateEvent")) return nullptr;
    const HANDLE event = ::CreateEventW(nullptr, manualReset, initialState, nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    processNames_[event] = "reader";  // a stream's end, as its reading signals it
    return event;
}

// Like a blocking pipe write: it returns once every byte is in the pipe, taking what fits as
// the program reads; it fails once the program no longer reads (ERROR_NO_DATA, "The pipe is
// being closed"), or when cancelled.
BOOL FakeProcessApi::WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite,
                               LPDWORD bytesWritten) {
    if (Fails("Write")) return FALSE;
    std::unique_lock<std::mutex> lock(mutex_);
    *bytesWritten = 0;
    if (ChannelOf(file) != &input_) {
        lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    const char* bytes = static_cast<const char*>(buffer);
    while (*bytesWritten < bytesToWrite) {
        if (!WaitUncancelled(lock, "write", [&] {
                return input_.readerClosed || input_.bytes.size() < inputRoom;
            })) {
            lastError = ERROR_OPERATION_ABORTED;
            return FALSE;
        }
        if (input_.readerClosed) {
            lastError = ERROR_NO_DATA;
            return FALSE;
        }
        const size_t room = inputRoom - input_.bytes.size();
        const size_t count = std::min<size_t>(bytesToWrite - *bytesWritten, room);
        input_.bytes.append(bytes + *bytesWritten, count);
        *bytesWritten += static_cast<DWORD>(count);
        changed_.notify_all();
    }
    return TRUE;
}

LPWCH FakeProcessApi::GetEnvironmentStringsW() {
    if (Fails("GetEnvironment")) return nullptr;
    std::wstring block;
    for (const std::wstring& entry : serverEnvironment) block.append(entry).push_back(L'\0');
    block.push_back(L'\0');
    auto copy = std::make_unique<std::wstring>(std::move(block));
    const LPWCH at = copy->data();
    std::lock_guard<std::mutex> lock(mutex_);
    environmentCopies_[at] = std::move(copy);
    return at;
}

BOOL FakeProcessApi::FreeEnvironmentStringsW(LPWCH block) {
    Record("FreeEnvironment");
    std::lock_guard<std::mutex> lock(mutex_);
    return environmentCopies_.erase(block) == 1;
}

DWORD FakeProcessApi::WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    std::function<void()> hook;
    bool passAtOnce = false;
    if (milliseconds == 0) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (handle == currentProcess_) hook = std::exchange(onceAtProcessLook, nullptr);
    } else if (milliseconds != INFINITE) {
        const std::lock_guard<std::mutex> lock(mutex_);
        timedWaits.push_back(milliseconds);
        passAtOnce = pausesPassAtOnce;
    }
    if (hook) hook();
    return ::WaitForSingleObject(handle, passAtOnce ? 0 : milliseconds);
}

BOOL FakeProcessApi::RegisterWaitForSingleObject(PHANDLE wait, HANDLE object,
                                                 WAITORTIMERCALLBACK callback, PVOID context) {
    if (Fails("RegisterWait")) return FALSE;
    if (!::RegisterWaitForSingleObject(wait, object, callback, context, INFINITE,
                                       WT_EXECUTEONLYONCE | WT_EXECUTEINWAITTHREAD)) {
        lastError = ::GetLastError();
        return FALSE;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    waits_.insert(*wait);
    return TRUE;
}

BOOL FakeProcessApi::UnregisterWait(HANDLE wait) {
    Record("UnregisterWait");
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        waits_.erase(wait);
    }
    return ::UnregisterWaitEx(wait, INVALID_HANDLE_VALUE);
}

size_t FakeProcessApi::RegisteredWaits() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return waits_.size();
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
    if (mask == HANDLE_FLAG_INHERIT && flags == HANDLE_FLAG_INHERIT) {
        if (handle == kWriteEnd) Record("write end inheritable");
        madeInheritable.insert(handle);
    }
    if (mask & HANDLE_FLAG_INHERIT) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (flags & HANDLE_FLAG_INHERIT) {
            inheritableLockHeld.push_back(os::ChildCreationLock::HeldByThisThread());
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
        threadIds_.erase(handle);
        if (handle == currentProcess_) currentProcess_ = nullptr;
        calls_.push_back("Close " + name);
        return ::CloseHandle(handle);
    }
    if (ChannelOf(handle) == &input_ && handle != startup.hStdInput) {
        input_.serverClosed = true;
        changed_.notify_all();
    }
    fakeOpen_.erase(handle);
    keys_.erase(handle);
    if (inheritable_.erase(handle) != 0) {
        inheritableLockHeld.push_back(os::ChildCreationLock::HeldByThisThread());
    }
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

BOOL FakeProcessApi::GetCPInfo(UINT codePage, LPCPINFO info) {
    const auto given = maxCharSizes.find(codePage);
    if (given == maxCharSizes.end()) return ::GetCPInfo(codePage, info);
    *info = CPINFO{};
    info->MaxCharSize = given->second;
    return TRUE;
}

BOOL FakeProcessApi::IsValidCodePage(UINT codePage) {
    return codePage == 437 || codePage == 850 || codePage == 932 || codePage == 1252 ||
           codePage == CP_UTF8;
}

}  // namespace fake
