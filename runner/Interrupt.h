#pragma once
// Asking a running program to stop, as a user would: Ctrl+C to every process on its console, or,
// for a tree without a console, WM_CLOSE to its processes' top-level windows.
//
// The server itself never attaches to a console. A process has one console at a time, and the
// console sends its Ctrl+C to every process attached to it, the attaching one included (Wine
// does, measured); a console program that another thread of the server created while it was
// attached would join that console and inherit its ignored Ctrl+C. So a helper does the console
// part: the server's own executable started with kInterruptSwitch, detached from any console.
// It creates nothing, attaches, signals, detaches and ends, and tells by its exit code what
// happened. The server only starts it, waits for it, and posts to windows.

#include "os/ProcessHandle.h"
#include "runner/Runner.h"

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace runner {

// morvaneCom.exe -InterruptConsoles <process id> [<process id> ...]: the helper.
inline constexpr wchar_t kInterruptSwitch[] = L"-InterruptConsoles";

// The helper's exit codes are Win32 error codes: ERROR_SUCCESS when at least one console got
// Ctrl+C; AttachConsole's error for the first process when none had a console
// (ERROR_INVALID_HANDLE: no console; ERROR_INVALID_PARAMETER: the process is gone;
// ERROR_GEN_FAILURE, as Wine may answer for a process without one); GenerateConsoleCtrlEvent's
// error when the signal failed; ERROR_BAD_ARGUMENTS for a command line without process ids.
inline constexpr DWORD kHelperBadArguments = ERROR_BAD_ARGUMENTS;

// The helper's command line arguments after the switch, as process ids; nullopt for anything
// else than decimal numbers.
std::optional<std::vector<DWORD>> HelperProcessIds(const std::vector<std::wstring>& arguments);

// The helper's work, in the helper process: Ctrl+C ignored from before the first attach until
// the process ends; then for each process whose console has not had the event yet: attach, note
// every process on that console, GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0), a pause for the
// console to deliver it, FreeConsole. Returns the exit code described above.
DWORD SignalConsoles(os::ProcessApi& system, const std::vector<DWORD>& processIds);

// The tree's running processes: the program first (while it runs), then the others of its job,
// each held open while the tree is held, so that no id can meanwhile pass to a process that is
// not the tree's (the program's own handle holds its id already).
struct Tree {
    std::vector<DWORD> ids;
    std::vector<os::ProcessHandle> held;
};
Tree TreeProcesses(os::ProcessApi& system, HANDLE job, HANDLE program, DWORD programId);

// In the server: Ctrl+C through the helper; when no console got it, WM_CLOSE to the top-level
// windows of these processes. Throws RunFailure: error 5 for a tree with neither a console nor
// a window (unless `treeRunning` then says it has ended), the system's error when the helper
// cannot start or its signal failed (and no window could be asked instead).
void InterruptTree(os::ProcessApi& system, const std::vector<DWORD>& processIds,
                   const std::function<bool()>& treeRunning);

}  // namespace runner
