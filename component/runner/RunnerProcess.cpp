#include "component/runner/RunnerProcess.h"

#include "component/runner/RunnerErrors.h"

namespace component {

HRESULT RunnerProcess::get_ProcessId(LONG* processId) {
    if (!processId) return E_POINTER;
    *processId = static_cast<LONG>(process_->ProcessId());
    return S_OK;
}

HRESULT RunnerProcess::get_Running(VARIANT_BOOL* running) {
    if (!running) return E_POINTER;
    *running = VARIANT_FALSE;
    return RunnerGuarded(IID__RunnerProcess, [&] {
        *running = process_->Running() ? VARIANT_TRUE : VARIANT_FALSE;
    });
}

HRESULT RunnerProcess::get_ExitCode(LONG* exitCode) {
    if (!exitCode) return E_POINTER;
    *exitCode = 0;
    return RunnerGuarded(IID__RunnerProcess, [&] {
        DWORD code = 0;
        if (!process_->ExitCode(code)) {
            throw runner::RunFailure::InvalidArgument(
                L"Invalid procedure call or argument: the program is still running, it has no "
                L"exit code yet");
        }
        *exitCode = static_cast<LONG>(code);
    });
}

HRESULT RunnerProcess::get_Output(BSTR* output) {
    if (!output) return E_POINTER;
    *output = nullptr;
    return RunnerGuarded(IID__RunnerProcess, [&] { *output = process_->Output().Detach(); });
}

HRESULT RunnerProcess::Wait(double TimeoutSeconds, VARIANT_BOOL* ended) {
    if (!ended) return E_POINTER;
    *ended = VARIANT_FALSE;
    const CallReference self(*this);  // another client may release it while it waits
    return RunnerGuarded(IID__RunnerProcess, [&] {
        const DWORD limit = runner::TimeoutFromSeconds(TimeoutSeconds);
        *ended = process_->Wait(limit) ? VARIANT_TRUE : VARIANT_FALSE;
    });
}

HRESULT RunnerProcess::Terminate() {
    return RunnerGuarded(IID__RunnerProcess, [&] { process_->Terminate(); });
}

}  // namespace component
