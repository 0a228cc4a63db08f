#include "runner/Launch.h"

#include "os/ChildCreation.h"
#include "runner/Environment.h"

#include <atomic>
#include <string>
#include <vector>

namespace runner {

namespace {

constexpr DWORD kPipeSize = 1024 * 1024;  // fewer switches between the program and the reader

[[noreturn]] void ThrowLastError(os::ProcessApi& system) {
    throw RunFailure::FromWin32(system, system.GetLastError());
}

// Neither end is inheritable as made; the caller lets the program's end be inherited (and then
// only by the program, through the handle list).
void MakePipe(os::ProcessApi& system, os::ProcessHandle& readEnd, os::ProcessHandle& writeEnd) {
    HANDLE readHandle = nullptr;
    HANDLE writeHandle = nullptr;
    if (!system.CreatePipe(&readHandle, &writeHandle, /*lpPipeAttributes=*/nullptr, kPipeSize)) {
        ThrowLastError(system);
    }
    readEnd.Reset(readHandle);
    writeEnd.Reset(writeHandle);
}

void MakeInheritable(os::ProcessApi& system, const os::ProcessHandle& programsEnd) {
    if (!system.SetHandleInformation(programsEnd.get(), HANDLE_FLAG_INHERIT,
                                     HANDLE_FLAG_INHERIT)) {
        ThrowLastError(system);
    }
}

// A name nobody can guess: the process, a count within it, and 128 bits from the system's
// random source. Another local user who made the next names first, or who opened the one
// instance between its creation and the server's own open, would otherwise make Start fail.
constexpr ULONG kPipeNameRandomBytes = 16;
std::wstring NewPipeName(os::ProcessApi& system) {
    static std::atomic<unsigned long> made{0};
    unsigned char random[kPipeNameRandomBytes] = {};
    if (!system.GenerateRandom(random, kPipeNameRandomBytes)) ThrowLastError(system);
    static const wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring name = L"\\\\.\\pipe\\morvaneCom-" +
                        std::to_wstring(system.GetCurrentProcessId()) + L"-" +
                        std::to_wstring(++made) + L"-";
    for (const unsigned char byte : random) {
        name += kDigits[byte >> 4];
        name += kDigits[byte & 0x0f];
    }
    return name;
}

// Errors that say the name is someone else's (or was taken meanwhile): a fresh name may do.
bool NameTaken(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY ||
           error == ERROR_ALREADY_EXISTS;
}
constexpr int kPipeNameAttempts = 4;

// One attempt under a fresh name: ERROR_SUCCESS with both ends, or the system's error with
// neither.
DWORD TryOutputPipe(os::ProcessApi& system, SECURITY_ATTRIBUTES& security,
                    os::ProcessHandle& readEnd, os::ProcessHandle& writeEnd) {
    const std::wstring name = NewPipeName(system);
    const HANDLE server = system.CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        /*nMaxInstances=*/1, /*nOutBufferSize=*/0, /*nInBufferSize=*/kPipeSize,
        /*nDefaultTimeOut=*/0, &security);
    if (server == INVALID_HANDLE_VALUE) return system.GetLastError();
    readEnd.Reset(server);
    const HANDLE program = system.CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                              /*dwShareMode=*/0, /*lpSecurityAttributes=*/nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (program == INVALID_HANDLE_VALUE) {
        const DWORD error = system.GetLastError();
        readEnd.Close();
        return error;
    }
    writeEnd.Reset(program);
    return ERROR_SUCCESS;
}

// The read end stays with the server, the write end is the program's. The read end is a named
// pipe's server end opened for overlapped reads, which the completion pool serves (an anonymous
// pipe cannot be read that way: "CreatePipe", "Anonymous Pipe Operations"). One instance only,
// taken by the server's own open of the write end at once, no remote client, and an access list
// that lets in the server's own user and SYSTEM alone (the default one gives Everyone read
// access: "Named Pipe Security and Access Rights"): nobody else can take the program's place.
// A name found taken is given up for a fresh one, a few times. The program's end is an ordinary
// synchronous handle, as an anonymous pipe's would be.
void CreateOutputPipe(os::ProcessApi& system, os::ProcessHandle& readEnd,
                      os::ProcessHandle& writeEnd) {
    std::vector<unsigned char> descriptor = system.OwnUserOnlyDescriptor();
    if (descriptor.empty()) ThrowLastError(system);
    SECURITY_ATTRIBUTES security = {};
    security.nLength = sizeof(security);
    security.lpSecurityDescriptor = descriptor.data();
    security.bInheritHandle = FALSE;
    for (int attempt = 1;; ++attempt) {
        const DWORD error = TryOutputPipe(system, security, readEnd, writeEnd);
        if (error == ERROR_SUCCESS) break;
        if (!NameTaken(error) || attempt == kPipeNameAttempts) {
            throw RunFailure::FromWin32(system, error);
        }
    }
    MakeInheritable(system, writeEnd);
}

// The write end stays with the server, the read end is the program's.
void CreateInputPipe(os::ProcessApi& system, os::ProcessHandle& readEnd,
                     os::ProcessHandle& writeEnd) {
    MakePipe(system, readEnd, writeEnd);
    MakeInheritable(system, readEnd);
}

os::ProcessHandle OpenNulInput(os::ProcessApi& system) {
    SECURITY_ATTRIBUTES inheritable = {};
    inheritable.nLength = sizeof(inheritable);
    inheritable.bInheritHandle = TRUE;
    const HANDLE nul = system.CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (nul == INVALID_HANDLE_VALUE) ThrowLastError(system);
    return os::ProcessHandle(system, nul);
}

// Closing the job's last handle ends every process in it: when the server ends, for any
// reason, so do the trees it started. An unhandled exception ends the process at once instead
// of waiting, hidden, on an error report dialog.
os::ProcessHandle CreateKillOnCloseJob(os::ProcessApi& system) {
    os::ProcessHandle job(system, system.CreateJobObjectW(/*lpJobAttributes=*/nullptr,
                                                          /*lpName=*/nullptr));
    if (!job) ThrowLastError(system);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (!system.SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                        sizeof(limits))) {
        ThrowLastError(system);
    }
    return job;
}

// "Programmatically controlling which handles are inherited by new processes": with this
// attribute the program inherits exactly these handles, whatever else the server holds as
// inheritable (the first class's runs make their pipes inheritable).
class HandleList {
public:
    HandleList(os::ProcessApi& system, std::vector<HANDLE> handles)
        : system_(system), handles_(std::move(handles)) {
        SIZE_T size = 0;
        system_.InitializeProcThreadAttributeList(nullptr, /*dwAttributeCount=*/1, &size);
        if (size == 0) ThrowLastError(system_);
        storage_.resize(size);
        if (!system_.InitializeProcThreadAttributeList(get(), 1, &size)) ThrowLastError(system_);
        initialized_ = true;
        if (!system_.UpdateProcThreadAttribute(get(), PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                               handles_.data(),
                                               handles_.size() * sizeof(HANDLE))) {
            ThrowLastError(system_);
        }
    }
    ~HandleList() {
        if (initialized_) system_.DeleteProcThreadAttributeList(get());
    }
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST get() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    }

private:
    os::ProcessApi& system_;
    std::vector<HANDLE> handles_;  // the attribute points at them until the list is deleted
    std::vector<unsigned char> storage_;
    bool initialized_ = false;
};

// "SetErrorMode" names SEM_FAILCRITICALERRORS the best practice: without it a program missing a
// DLL, or reading a drive without its disk, waits on a system message box, on the user's desktop
// or unseen in a service's session until the timeout, if any. SEM_NOGPFAULTERRORBOX keeps a crash
// off the error report dialog also where the job is refused (in the job,
// JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION forces that flag: "JOBOBJECT_BASIC_LIMIT_INFORMATION").
constexpr UINT kChildErrorMode = SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX;

// A child inherits its parent's error mode at its creation ("GetErrorMode"), and nothing in
// CreateProcessW sets another one: CREATE_DEFAULT_ERROR_MODE gives the default, 0, which is the
// mode that shows the boxes. So the server's mode is raised for the one creation and put back,
// under the lock every creation in the server takes (os/ChildCreation.h), which the caller
// holds: the server itself, and the first class's children, keep the mode they had. The
// program's own children inherit the raised mode from it.
class ChildErrorMode {
public:
    explicit ChildErrorMode(os::ProcessApi& system)
        : system_(system), previous_(system.GetErrorMode()) {
        system_.SetErrorMode(previous_ | kChildErrorMode);
    }
    ~ChildErrorMode() { system_.SetErrorMode(previous_); }
    ChildErrorMode(const ChildErrorMode&) = delete;
    ChildErrorMode& operator=(const ChildErrorMode&) = delete;

private:
    os::ProcessApi& system_;
    const UINT previous_;
};

// The program's ends of its pipes (or the NUL device), which the server closes once the program
// has its own copies.
struct ProgramEnds {
    explicit ProgramEnds(os::ProcessApi& system) : input(system), output(system), errors(system) {}
    os::ProcessHandle input;
    os::ProcessHandle output;
    os::ProcessHandle errors;  // not held when standard error shares the output's pipe

    HANDLE Errors() const { return errors ? errors.get() : output.get(); }
    // Exactly what the program inherits.
    std::vector<HANDLE> Inherited() const {
        std::vector<HANDLE> handles = {output.get()};
        if (errors) handles.push_back(errors.get());
        handles.push_back(input.get());
        return handles;
    }
};

ProgramEnds CreateProgramEnds(os::ProcessApi& system, const ServerEnds& ends) {
    ProgramEnds program(system);
    CreateOutputPipe(system, ends.output, program.output);
    if (ends.errors) CreateOutputPipe(system, *ends.errors, program.errors);
    if (ends.input) {
        CreateInputPipe(system, program.input, *ends.input);
    } else {
        program.input = OpenNulInput(system);
    }
    return program;
}

struct ChildHandles {
    HANDLE input;
    HANDLE output;
    HANDLE errors;
    LPPROC_THREAD_ATTRIBUTE_LIST attributes;
    LPVOID environment;  // null: the server's own
};

// CreateProcessW with the children's error mode in force; false with the system's error.
bool CreateWithChildErrorMode(os::ProcessApi& system, std::wstring& commandLine, DWORD flags,
                              LPVOID environment, const std::wstring& directory,
                              STARTUPINFOEXW& startup, PROCESS_INFORMATION& info, DWORD& error) {
    const ChildErrorMode errorMode(system);
    const BOOL created = system.CreateProcessW(
        /*lpApplicationName=*/nullptr, commandLine.data(), /*lpProcessAttributes=*/nullptr,
        /*lpThreadAttributes=*/nullptr, /*bInheritHandles=*/TRUE, flags,
        /*lpEnvironment=*/environment, directory.empty() ? nullptr : directory.c_str(),
        &startup.StartupInfo, &info);
    if (!created) error = system.GetLastError();  // before the mode is put back
    return created != FALSE;
}

void CreateSuspended(os::ProcessApi& system, const StartOptions& options,
                     const ChildHandles& handles, DWORD extraFlags, Launched& launched) {
    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof(startup);
    // SW_HIDE reaches a GUI program's first ShowWindow; a console program gets a console
    // without a window (CREATE_NO_WINDOW), which the console programs it starts share.
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.StartupInfo.hStdInput = handles.input;
    startup.StartupInfo.hStdOutput = handles.output;
    startup.StartupInfo.hStdError = handles.errors;
    startup.lpAttributeList = handles.attributes;
    // CreateProcessW may write into the command line, so it gets a buffer of its own.
    std::wstring commandLine = options.commandLine;
    DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | extraFlags;
    if (handles.environment) flags |= CREATE_UNICODE_ENVIRONMENT;
    PROCESS_INFORMATION info = {};
    DWORD error = ERROR_SUCCESS;
    if (!CreateWithChildErrorMode(system, commandLine, flags, handles.environment,
                                  options.workingDirectory, startup, info, error)) {
        throw RunFailure::FromWin32(system, error);
    }
    launched.process.Reset(info.hProcess);
    launched.thread.Reset(info.hThread);
    launched.processId = info.dwProcessId;
}

// Whether the job the server itself runs in (if any) lets its processes' children leave it.
bool OwnJobAllowsBreakaway(os::ProcessApi& system) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    return system.QueryInformationJobObject(/*hJob=*/nullptr, JobObjectExtendedLimitInformation,
                                            &limits, sizeof(limits),
                                            /*lpReturnLength=*/nullptr) &&
           (limits.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_BREAKAWAY_OK) != 0;
}

// Ends a program that has not run any of its own code yet (its first thread is suspended).
void EndUnstarted(os::ProcessApi& system, Launched& launched) {
    system.TerminateProcess(launched.process.get(), kEndedExitCode);
    system.WaitForSingleObject(launched.process.get(), INFINITE);
    launched.process.Close();
    launched.thread.Close();
}

}  // namespace

void LaunchSuspended(os::ProcessApi& system, const StartOptions& options, const ServerEnds& ends,
                     Launched& launched) {
    // The program's ends are inheritable from their making until the server's copies are closed
    // (when `program` goes, just before this lock). The first class creates its children with
    // bInheritHandles and no handle list, so a child of it created in that window would inherit
    // them, and a run would wait for that child's end as well as its own program's. Every
    // creation in the server takes this lock (os/ChildCreation.h).
    const os::ChildCreationLock creation;
    os::ProcessHandle job = CreateKillOnCloseJob(system);
    const ProgramEnds program = CreateProgramEnds(system, ends);
    HandleList inherited(system, program.Inherited());
    std::wstring environment;
    if (!options.environment.empty()) environment = EnvironmentBlock(system, options.environment);
    const ChildHandles handles{program.input.get(), program.output.get(), program.Errors(),
                               inherited.get(),
                               environment.empty() ? nullptr : environment.data()};

    CreateSuspended(system, options, handles, /*extraFlags=*/0, launched);
    if (system.AssignProcessToJobObject(job.get(), launched.process.get())) {
        launched.job = std::move(job);
        return;
    }
    // Before Windows 8 a process in a job cannot be put in another one ("Nested Jobs"); a job
    // that allows breakaway lets the program leave the server's job for ours.
    launched.jobRefusal = system.GetLastError();
    if (!OwnJobAllowsBreakaway(system)) return;
    EndUnstarted(system, launched);
    CreateSuspended(system, options, handles, CREATE_BREAKAWAY_FROM_JOB, launched);
    if (system.AssignProcessToJobObject(job.get(), launched.process.get())) {
        launched.jobRefusal = ERROR_SUCCESS;
        launched.job = std::move(job);
    } else {
        launched.jobRefusal = system.GetLastError();
    }
}

}  // namespace runner
