// Asking a program to stop: the helper's console signal and the server's side (runner/Interrupt.h).

#include "runner/Interrupt.h"

#include "os/ChildCreation.h"
#include "os/ProcessApi.h"
#include "os/ProcessHandle.h"

#include <algorithm>
#include <cstddef>
#include <set>

namespace runner {

namespace {

// How long the helper stays on a console after its signal. Wine delivers the event to the
// attaching process too, on a thread of its own: a helper that detached at once was still hit in
// 1 run of 10; with this pause, in none of 15 (measured). Windows needs none, and it costs
// little: the server waits for the helper only, never for the program.
constexpr DWORD kDeliveryPause = 150;
// The helper attaches, signals, pauses and ends well within this; one that hangs is ended.
constexpr DWORD kHelperLimit = 10000;
// The processes of one console the helper notes, so that it signals each console once.
constexpr DWORD kConsoleListRoom = 256;
// Room for the tree's process ids (JobObjectBasicProcessIdList); a larger tree's first ones.
constexpr DWORD kTreeRoom = 1024;

// The helper's own answer to the event it sends: ignored ("Console Control Handlers": a handler
// that returns TRUE ends the handling; SetConsoleCtrlHandler(NULL, TRUE) ignores CTRL+C besides).
BOOL WINAPI IgnoreControl(DWORD /*controlType*/) { return TRUE; }

bool IsNoConsole(DWORD code) {
    return code == ERROR_INVALID_HANDLE || code == ERROR_GEN_FAILURE ||
           code == ERROR_INVALID_PARAMETER;
}

std::wstring HelperCommandLine(const std::wstring& executable, const std::vector<DWORD>& ids) {
    std::wstring line = L"\"" + executable + L"\" " + kInterruptSwitch;
    for (const DWORD id : ids) line += L" " + std::to_wstring(id);
    return line;
}

std::wstring OwnExecutable(os::ProcessApi& system) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = system.GetModuleFileNameW(path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) throw RunFailure::FromWin32(system, system.GetLastError());
        if (length < path.size()) return path.substr(0, length);
        path.resize(path.size() * 2);  // cut short: a longer path
    }
}

// Runs the helper for these processes and returns its exit code. Throws RunFailure when it
// cannot start, or does not end in time (then it is ended).
DWORD RunHelper(os::ProcessApi& system, const std::vector<DWORD>& ids) {
    const std::wstring executable = OwnExecutable(system);
    std::wstring commandLine = HelperCommandLine(executable, ids);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_FORCEOFFFEEDBACK;  // no busy cursor for a program without windows
    PROCESS_INFORMATION info = {};
    BOOL created = FALSE;
    DWORD error = ERROR_SUCCESS;
    {
        // Nothing to inherit, but the error mode is the process's at the creation: the lock keeps
        // it from starting inside a launch that raised it.
        const os::ChildCreationLock creation;
        // DETACHED_PROCESS: the helper starts without any console, so that the only console it
        // ever has is the one it attaches to.
        created = system.CreateProcessW(executable.c_str(), commandLine.data(),
                                        /*lpProcessAttributes=*/nullptr,
                                        /*lpThreadAttributes=*/nullptr,
                                        /*bInheritHandles=*/FALSE, DETACHED_PROCESS,
                                        /*lpEnvironment=*/nullptr,
                                        /*lpCurrentDirectory=*/nullptr, &startup, &info);
        if (!created) error = system.GetLastError();
    }
    if (!created) throw RunFailure::FromWin32(system, error);
    const os::ProcessHandle helper(system, info.hProcess);
    os::ProcessHandle(system, info.hThread).Close();
    if (system.WaitForSingleObject(helper.get(), kHelperLimit) != WAIT_OBJECT_0) {
        system.TerminateProcess(helper.get(), ERROR_TIMEOUT);
        throw RunFailure::FromWin32(system, ERROR_TIMEOUT);
    }
    DWORD code = ERROR_GEN_FAILURE;
    if (!system.GetExitCodeProcess(helper.get(), &code)) {
        throw RunFailure::FromWin32(system, system.GetLastError());
    }
    return code;
}

struct WindowSearch {
    os::ProcessApi* system;
    const std::vector<DWORD>* processIds;
    std::vector<HWND> found;
};

BOOL CALLBACK NoteTreeWindow(HWND window, LPARAM parameter) {
    auto& search = *reinterpret_cast<WindowSearch*>(parameter);
    DWORD owner = 0;
    search.system->GetWindowThreadProcessId(window, &owner);
    const auto& ids = *search.processIds;
    if (owner != 0 && std::find(ids.begin(), ids.end(), owner) != ids.end()) {
        search.found.push_back(window);
    }
    return TRUE;
}

// WM_CLOSE to each top-level window of the processes, shown or hidden, as closing it would
// send; returns how many were posted.
size_t CloseWindows(os::ProcessApi& system, const std::vector<DWORD>& ids) {
    WindowSearch search{&system, &ids, {}};
    system.EnumWindows(&NoteTreeWindow, reinterpret_cast<LPARAM>(&search));
    size_t posted = 0;
    for (const HWND window : search.found) {
        if (system.PostMessageW(window, WM_CLOSE, /*wParam=*/0, /*lParam=*/0)) ++posted;
    }
    return posted;
}

}  // namespace

std::optional<std::vector<DWORD>> HelperProcessIds(const std::vector<std::wstring>& arguments) {
    std::vector<DWORD> ids;
    for (const std::wstring& argument : arguments) {
        if (argument.empty() || argument.size() > 10 ||
            !std::all_of(argument.begin(), argument.end(),
                         [](wchar_t c) { return c >= L'0' && c <= L'9'; })) {
            return std::nullopt;
        }
        const unsigned long long id = std::stoull(argument);
        if (id == 0 || id > MAXDWORD) return std::nullopt;
        ids.push_back(static_cast<DWORD>(id));
    }
    if (ids.empty()) return std::nullopt;
    return ids;
}

DWORD SignalConsoles(os::ProcessApi& system, const std::vector<DWORD>& processIds) {
    if (processIds.empty()) return kHelperBadArguments;
    // Before the first attach, and never lifted: the helper ends right after its last console.
    system.SetConsoleCtrlHandler(/*HandlerRoutine=*/nullptr, /*Add=*/TRUE);
    system.SetConsoleCtrlHandler(&IgnoreControl, /*Add=*/TRUE);
    std::set<DWORD> signalled;  // the processes on a console that had the event
    std::optional<DWORD> firstFailure;
    bool sent = false;
    for (const DWORD id : processIds) {
        if (signalled.count(id) != 0) continue;
        if (!system.AttachConsole(id)) {
            if (!firstFailure) firstFailure = system.GetLastError();
            continue;
        }
        DWORD onConsole[kConsoleListRoom] = {};
        const DWORD count = system.GetConsoleProcessList(onConsole, kConsoleListRoom);
        signalled.insert(onConsole, onConsole + std::min(count, kConsoleListRoom));
        signalled.insert(id);
        // Group 0: every process on this console, the program's children included.
        if (system.GenerateConsoleCtrlEvent(CTRL_C_EVENT, /*dwProcessGroupId=*/0)) {
            sent = true;
        } else if (!firstFailure || IsNoConsole(*firstFailure)) {
            firstFailure = system.GetLastError();
        }
        system.Sleep(kDeliveryPause);
        system.FreeConsole();
    }
    if (sent) return ERROR_SUCCESS;
    return firstFailure.value_or(ERROR_INVALID_HANDLE);
}

Tree TreeProcesses(os::ProcessApi& system, HANDLE job, HANDLE program, DWORD programId) {
    Tree tree;
    if (program && system.WaitForSingleObject(program, 0) == WAIT_TIMEOUT) {
        tree.ids.push_back(programId);
    }
    if (!job) return tree;
    // The list's header, then its ids (ULONG_PTR each), in storage of that alignment.
    constexpr size_t kHeader = offsetof(JOBOBJECT_BASIC_PROCESS_ID_LIST, ProcessIdList);
    std::vector<ULONG_PTR> storage(kHeader / sizeof(ULONG_PTR) + kTreeRoom);
    auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(storage.data());
    const DWORD size = static_cast<DWORD>(storage.size() * sizeof(ULONG_PTR));
    if (!system.QueryInformationJobObject(job, JobObjectBasicProcessIdList, list, size,
                                          /*lpReturnLength=*/nullptr) &&
        system.GetLastError() != ERROR_MORE_DATA) {
        return tree;
    }
    for (DWORD i = 0; i < std::min<DWORD>(list->NumberOfProcessIdsInList, kTreeRoom); ++i) {
        const DWORD id = static_cast<DWORD>(list->ProcessIdList[i]);
        // The program is listed first when it runs, and not at all once it has exited.
        if (id == programId || std::find(tree.ids.begin(), tree.ids.end(), id) != tree.ids.end()) {
            continue;
        }
        // Opened after the listing: still the job's, or the id went to another process meanwhile.
        os::ProcessHandle process(
            system, system.OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION,
                                       /*bInheritHandle=*/FALSE, id));
        BOOL inJob = FALSE;
        if (!process || !system.IsProcessInJob(process.get(), job, &inJob) || !inJob) continue;
        tree.ids.push_back(id);
        tree.held.push_back(std::move(process));
    }
    return tree;
}

void InterruptTree(os::ProcessApi& system, const std::vector<DWORD>& processIds,
                   const std::function<bool()>& treeRunning) {
    if (processIds.empty()) return;  // nothing of it runs any more
    std::optional<RunFailure> helperFailure;
    DWORD signal = ERROR_INVALID_HANDLE;
    try {
        signal = RunHelper(system, processIds);
    } catch (const RunFailure& failure) {
        helperFailure = failure;
    }
    if (!helperFailure && signal == ERROR_SUCCESS) return;
    if (CloseWindows(system, processIds) > 0) return;
    if (!treeRunning()) return;  // it ended meanwhile: nothing was left to ask
    if (helperFailure) throw *helperFailure;
    if (!IsNoConsole(signal)) throw RunFailure::FromWin32(system, signal);
    throw RunFailure::InvalidArgument(
        L"Invalid procedure call or argument: the program has neither a console nor a window "
        L"to be asked to stop (Terminate ends it)");
}

}  // namespace runner
