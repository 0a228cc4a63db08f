#include "component/RunnerObject.h"

#include "component/CommandLineArgument.h"
#include "component/RunnerErrors.h"
#include "component/RunnerProcess.h"
#include "component/RunnerResult.h"
#include "log/DebugLog.h"
#include "os/System.h"
#include "runner/Runner.h"

namespace component {

namespace {

// The runner's entries go to the same _debug.log; a process keeps writing to it until it ends.
logging::LogSink& RunnerLog() {
    static logging::DebugLog log(os::RealSystem());
    return log;
}

// Everything is checked before anything starts: a bad encoding or command line starts nothing.
runner::StartOptions OptionsOf(const VARIANT& commandLine, BSTR workingDirectory, BSTR encoding) {
    runner::StartOptions options;
    options.commandLine = CommandLineOf(commandLine);
    options.workingDirectory = os::ViewOf(workingDirectory);
    options.encoding = runner::ParseEncoding(runner::RealProcessApi(), os::ViewOf(encoding));
    return options;
}

}  // namespace

HRESULT RunnerObject::Create(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    try {
        const ComPtr<_morvaneRunner> created = RunnerClass::Create<RunnerObject>();
        return created->QueryInterface(riid, object);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT RunnerObject::Run(VARIANT CommandLine, double TimeoutSeconds, BSTR WorkingDirectory,
                          BSTR Encoding, _RunResult** result) {
    if (!result) return E_POINTER;
    *result = nullptr;
    const CallReference self(*this);  // other calls are served while it runs
    return RunnerGuarded(IID__morvaneRunner, [&] {
        const DWORD limit = runner::TimeoutFromSeconds(TimeoutSeconds);
        const runner::StartOptions options = OptionsOf(CommandLine, WorkingDirectory, Encoding);
        runner::RunOutcome outcome =
            runner::Run(runner::RealProcessApi(), RunnerLog(), options, limit);
        *result = RunnerResult::Create<RunnerResult>(std::move(outcome)).Detach();
    });
}

HRESULT RunnerObject::Start(VARIANT CommandLine, BSTR WorkingDirectory, BSTR Encoding,
                            _RunnerProcess** process) {
    if (!process) return E_POINTER;
    *process = nullptr;
    return RunnerGuarded(IID__morvaneRunner, [&] {
        const runner::StartOptions options = OptionsOf(CommandLine, WorkingDirectory, Encoding);
        // Should the object not be made, the process's end ends the tree it started.
        ComPtr<_RunnerProcess> started = RunnerProcess::Create<RunnerProcess>(
            runner::Process::Start(runner::RealProcessApi(), RunnerLog(), L"Start", options));
        *process = started.Detach();
    });
}

HRESULT RunnerObject::get_EnginePath(BSTR* path) {
    if (!path) return E_POINTER;
    *path = nullptr;
    return RunnerGuarded(IID__morvaneRunner, [&] {
        *path = os::Bstr(logging::HomeDir(os::RealSystem()) + L"morvane.dll").Detach();
    });
}

}  // namespace component
