#include "component/runner/RunnerObject.h"

#include "component/runner/CommandLineArgument.h"
#include "component/runner/OptionArguments.h"
#include "component/runner/RunnerErrors.h"
#include "component/runner/RunnerProcess.h"
#include "component/runner/RunnerResult.h"
#include "exec/Engine.h"
#include "log/DebugLog.h"
#include "os/ProcessApi.h"
#include "os/System.h"
#include "runner/RunLog.h"
#include "runner/Runner.h"

#include <algorithm>
#include <new>

namespace component {

namespace {

constexpr std::wstring_view kDefaultEncoding = L"ansi";  // as the type library's default

// The runner's entries go to the same _debug.log; a process keeps writing to it until it ends.
logging::LogSink& RunnerLog() {
    static logging::DebugLog log(os::RealSystem());
    return log;
}

// The dispatch ids of the members, as the type library gives them.
constexpr DISPID kStart = 2;
// What GetIDsOfNames answers for a named InputText of Start, so that Invoke can say why.
constexpr DISPID kInputTextOfStart = 0x4000;

// The options a client may leave out; VT_EMPTY for each when it did.
struct LaterOptions {
    const VARIANT* inputText = nullptr;
    const VARIANT* environment = nullptr;
    const VARIANT* separateErrors = nullptr;
};

// What to start, from the client's arguments, all checked before anything starts. A failure
// found here is logged as the runner logs its own: after the command line, once that is known.
struct Request {
    runner::StartOptions options;
    DWORD timeout = INFINITE;
    DWORD grace = 0;  // after the timeout's interrupt, before the tree is ended
};

void ApplyLaterOptions(const LaterOptions& later, runner::StartOptions& options) {
    if (later.inputText) {
        options.inputText = InputTextOf(*later.inputText);
        if (options.inputText) options.input = runner::StartOptions::Input::Pipe;
    }
    if (later.environment) options.environment = EnvironmentOf(*later.environment);
    if (later.separateErrors) options.separateErrors = SeparateErrorsOf(*later.separateErrors);
}

Request RequestOf(std::wstring_view method, const VARIANT& commandLine, BSTR workingDirectory,
                  BSTR encoding, double timeoutSeconds, const LaterOptions& later) {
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
        ApplyLaterOptions(later, request.options);
    } catch (const runner::RunFailure& failure) {
        if (commandLineKnown) runner::LogCommand(RunnerLog(), method, request.options);
        runner::LogFailure(RunnerLog(), method, failure);
        throw;
    }
    return request;
}

runner::RunOutcome RunRequest(const Request& request) {
    return runner::Run(os::RealProcessApi(), RunnerLog(), request.options, request.timeout,
                       request.grace);
}

ComPtr<_RunnerProcess3> StartRequest(const Request& request) {
    // Should the object not be made, the process's end ends the tree it started.
    return RunnerProcess::Create<RunnerProcess>(
        runner::Process::Start(os::RealProcessApi(), RunnerLog(), L"Start", request.options));
}

// Start of the newer interfaces: standard input a pipe, for Write and CloseInput.
Request TalkingStart(const VARIANT& commandLine, BSTR workingDirectory, BSTR encoding,
                     const VARIANT& environment, const VARIANT& separateErrors) {
    Request request = RequestOf(L"Start", commandLine, workingDirectory, encoding, 0,
                                {nullptr, &environment, &separateErrors});
    request.options.input = runner::StartOptions::Input::Pipe;
    return request;
}

// The grace was checked when it was set.
DWORD GraceOf(double seconds) { return runner::GraceFromSeconds(seconds); }

// A COM object's other interface, as a new reference.
template <typename Wanted, typename Given>
Wanted* InterfaceOf(const ComPtr<Given>& object, REFIID iid) {
    Wanted* wanted = nullptr;
    if (FAILED(object->QueryInterface(iid, reinterpret_cast<void**>(&wanted)))) {
        throw std::bad_alloc();  // each class answers its own interfaces: only memory can fail
    }
    return wanted;
}

}  // namespace

HRESULT RunnerObject::Create(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    try {
        const ComPtr<_morvaneRunner3> created = RunnerClass::Create<RunnerObject>();
        return created->QueryInterface(riid, object);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Every interface a client can call on the class's objects: each dual interface (old and new),
// what scripts and their hosts ask for (IDispatch, ISupportErrorInfo, IProvideClassInfo), and the
// events' container and connection point.
HRESULT RunnerObject::KeepStubs(KeptStubs& kept) {
    try {
        const ComPtr<_morvaneRunner3> runner = RunnerClass::Create<RunnerObject>(ServerHeld{});
        HRESULT hr = kept.Keep(*runner.get(), {&IID_IDispatch, &IID_ISupportErrorInfo,
                                               &IID__morvaneRunner3, &IID__morvaneRunner2,
                                               &IID__morvaneRunner});
        if (FAILED(hr)) return hr;
        const ComPtr<_RunResult2> result = RunnerResult::Create<RunnerResult>(ServerHeld{});
        hr = kept.Keep(*result.get(), {&IID__RunResult2, &IID__RunResult});
        if (FAILED(hr)) return hr;
        const ComPtr<_RunnerProcess3> process = RunnerProcess::Create<RunnerProcess>(ServerHeld{});
        hr = kept.Keep(*process.get(), {&IID__RunnerProcess3, &IID__RunnerProcess2,
                                        &IID__RunnerProcess,
                                        &IID_IConnectionPointContainer, &IID_IProvideClassInfo,
                                        &IID_IProvideClassInfo2});
        if (FAILED(hr)) return hr;
        ComPtr<IConnectionPointContainer> container;
        hr = process->QueryInterface(IID_IConnectionPointContainer,
                                     reinterpret_cast<void**>(container.receive()));
        ComPtr<IConnectionPoint> point;
        if (SUCCEEDED(hr)) {
            hr = container->FindConnectionPoint(DIID__RunnerProcessEvents, point.receive());
        }
        return FAILED(hr) ? hr : kept.Keep(*point.get(), {&IID_IConnectionPoint});
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT RunnerObject::Run(VARIANT CommandLine, double TimeoutSeconds, BSTR WorkingDirectory,
                          BSTR Encoding, VARIANT InputText, VARIANT Environment,
                          VARIANT SeparateErrors, _RunResult2** result) {
    if (!result) return E_POINTER;
    *result = nullptr;
    const CallReference self(*this);  // another client may release it while it runs
    return RunnerGuarded(IID__morvaneRunner3, [&] {
        Request request = RequestOf(L"Run", CommandLine, WorkingDirectory, Encoding,
                                    TimeoutSeconds, {&InputText, &Environment, &SeparateErrors});
        request.grace = GraceOf(graceSeconds_);
        *result = RunnerResult::Create<RunnerResult>(RunRequest(request)).Detach();
    });
}

HRESULT RunnerObject::Start(VARIANT CommandLine, BSTR WorkingDirectory, BSTR Encoding,
                            VARIANT Environment, VARIANT SeparateErrors,
                            _RunnerProcess3** process) {
    if (!process) return E_POINTER;
    *process = nullptr;
    return RunnerGuarded(IID__morvaneRunner3, [&] {
        *process = StartRequest(TalkingStart(CommandLine, WorkingDirectory, Encoding, Environment,
                                             SeparateErrors)).Detach();
    });
}

HRESULT RunnerObject::Start(VARIANT CommandLine, BSTR WorkingDirectory, BSTR Encoding,
                            VARIANT Environment, VARIANT SeparateErrors,
                            _RunnerProcess2** process) {
    if (!process) return E_POINTER;
    *process = nullptr;
    return RunnerGuarded(IID__morvaneRunner2, [&] {
        const Request request =
            TalkingStart(CommandLine, WorkingDirectory, Encoding, Environment, SeparateErrors);
        *process = InterfaceOf<_RunnerProcess2>(StartRequest(request), IID__RunnerProcess2);
    });
}

HRESULT RunnerObject::Run(VARIANT CommandLine, double TimeoutSeconds, BSTR WorkingDirectory,
                          BSTR Encoding, _RunResult** result) {
    if (!result) return E_POINTER;
    *result = nullptr;
    const CallReference self(*this);
    return RunnerGuarded(IID__morvaneRunner, [&] {
        Request request =
            RequestOf(L"Run", CommandLine, WorkingDirectory, Encoding, TimeoutSeconds, {});
        request.grace = GraceOf(graceSeconds_);
        const ComPtr<_RunResult2> made = RunnerResult::Create<RunnerResult>(RunRequest(request));
        *result = InterfaceOf<_RunResult>(made, IID__RunResult);
    });
}

// As shipped: standard input stays the NUL device.
HRESULT RunnerObject::Start(VARIANT CommandLine, BSTR WorkingDirectory, BSTR Encoding,
                            _RunnerProcess** process) {
    if (!process) return E_POINTER;
    *process = nullptr;
    return RunnerGuarded(IID__morvaneRunner, [&] {
        const Request request = RequestOf(L"Start", CommandLine, WorkingDirectory, Encoding, 0, {});
        *process = InterfaceOf<_RunnerProcess>(StartRequest(request), IID__RunnerProcess);
    });
}

HRESULT RunnerObject::get_EnginePath(BSTR* path) {
    if (!path) return E_POINTER;
    *path = nullptr;
    return RunnerGuarded(IID__morvaneRunner3, [&] {
        *path = os::Bstr(exec::EnginePath(os::RealSystem())).Detach();
    });
}

HRESULT RunnerObject::get_TimeoutGraceSeconds(double* seconds) {
    if (!seconds) return E_POINTER;
    *seconds = graceSeconds_;
    return S_OK;
}

HRESULT RunnerObject::put_TimeoutGraceSeconds(double seconds) {
    return RunnerGuarded(IID__morvaneRunner3, [&] {
        (void)runner::GraceFromSeconds(seconds);  // error 5 for a negative or NaN one
        graceSeconds_ = seconds;
    });
}

HRESULT RunnerObject::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                                    DISPID* ids) {
    const HRESULT hr = RunnerClass::GetIDsOfNames(riid, names, count, lcid, ids);
    if (hr != DISP_E_UNKNOWNNAME || count < 2 || !names || !ids || ids[0] != kStart) return hr;
    for (UINT i = 1; i < count; ++i) {
        if (ids[i] == DISPID_UNKNOWN && ::lstrcmpiW(names[i], L"InputText") == 0) {
            ids[i] = kInputTextOfStart;
        }
    }
    for (UINT i = 1; i < count; ++i) {
        if (ids[i] == DISPID_UNKNOWN) return DISP_E_UNKNOWNNAME;
    }
    return S_OK;
}

HRESULT RunnerObject::Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                             VARIANT* result, EXCEPINFO* exception, UINT* argumentError) {
    const bool inputTextForStart =
        id == kStart && params &&
        std::count(params->rgdispidNamedArgs, params->rgdispidNamedArgs + params->cNamedArgs,
                   kInputTextOfStart) > 0;
    if (!inputTextForStart) {
        return RunnerClass::Invoke(id, riid, lcid, flags, params, result, exception, argumentError);
    }
    const runner::RunFailure failure = runner::RunFailure::InvalidArgument(
        L"Invalid procedure call or argument: Start takes no InputText; write to the started "
        L"program with its Write, WriteLine and CloseInput");
    runner::LogFailure(RunnerLog(), L"Start", failure);
    return ReportRunFailureAsException(failure, exception);
}

}  // namespace component
