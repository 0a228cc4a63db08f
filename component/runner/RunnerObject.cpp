#include "component/runner/RunnerObject.h"

#include "component/runner/CommandLineArgument.h"
#include "component/runner/RunnerErrors.h"
#include "component/runner/RunnerProcess.h"
#include "component/runner/RunnerResult.h"
#include "exec/Engine.h"
#include "log/DebugLog.h"
#include "os/ProcessApi.h"
#include "os/System.h"
#include "runner/RunLog.h"
#include "runner/Runner.h"

namespace component {

namespace {

constexpr std::wstring_view kDefaultEncoding = L"ansi";  // as the type library's default

// The runner's entries go to the same _debug.log; a process keeps writing to it until it ends.
logging::LogSink& RunnerLog() {
    static logging::DebugLog log(os::RealSystem());
    return log;
}

// What to start, from the client's arguments, all checked before anything starts. A failure
// found here is logged as the runner logs its own: after the command line, once that is known.
struct Request {
    runner::StartOptions options;
    DWORD timeout = INFINITE;
};

Request RequestOf(std::wstring_view method, const VARIANT& commandLine, BSTR workingDirectory,
                  BSTR encoding, double timeoutSeconds = 0) {
    Request request;
    bool commandLineKnown = false;
    try {
        request.options.commandLine = CommandLineOf(commandLine);
        request.options.workingDirectory = os::ViewOf(workingDirectory);
        commandLineKnown = true;
        request.timeout = runner::TimeoutFromSeconds(timeoutSeconds);
        // A C++ client must pass every argument: a null or empty encoding means the default.
        const std::wstring_view encodingName = os::ViewOf(encoding);
        request.options.encoding = runner::ParseEncoding(
            os::RealProcessApi(), encodingName.empty() ? kDefaultEncoding : encodingName);
    } catch (const runner::RunFailure& failure) {
        if (commandLineKnown) runner::LogCommand(RunnerLog(), method, request.options);
        runner::LogFailure(RunnerLog(), method, failure);
        throw;
    }
    return request;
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
    const CallReference self(*this);  // another client may release it while it runs
    return RunnerGuarded(IID__morvaneRunner, [&] {
        const Request request =
            RequestOf(L"Run", CommandLine, WorkingDirectory, Encoding, TimeoutSeconds);
        runner::RunOutcome outcome =
            runner::Run(os::RealProcessApi(), RunnerLog(), request.options, request.timeout);
        *result = RunnerResult::Create<RunnerResult>(std::move(outcome)).Detach();
    });
}

HRESULT RunnerObject::Start(VARIANT CommandLine, BSTR WorkingDirectory, BSTR Encoding,
                            _RunnerProcess** process) {
    if (!process) return E_POINTER;
    *process = nullptr;
    return RunnerGuarded(IID__morvaneRunner, [&] {
        const Request request = RequestOf(L"Start", CommandLine, WorkingDirectory, Encoding);
        // Should the object not be made, the process's end ends the tree it started.
        ComPtr<_RunnerProcess> started = RunnerProcess::Create<RunnerProcess>(
            runner::Process::Start(os::RealProcessApi(), RunnerLog(), L"Start", request.options));
        *process = started.Detach();
    });
}

HRESULT RunnerObject::get_EnginePath(BSTR* path) {
    if (!path) return E_POINTER;
    *path = nullptr;
    return RunnerGuarded(IID__morvaneRunner, [&] {
        *path = os::Bstr(exec::EnginePath(os::RealSystem())).Detach();
    });
}

}  // namespace component
