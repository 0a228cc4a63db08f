#include "component/runner/RunnerResult.h"

#include "component/runner/RunnerErrors.h"

namespace component {

HRESULT RunnerResult::get_Output(BSTR* output) {
    if (!output) return E_POINTER;
    *output = nullptr;
    return RunnerGuarded(IID__RunResult2,
                         [&] { *output = os::Bstr(outcome_.output.view()).Detach(); });
}

HRESULT RunnerResult::get_ErrorOutput(BSTR* output) {
    if (!output) return E_POINTER;
    *output = nullptr;
    return RunnerGuarded(IID__RunResult2,
                         [&] { *output = os::Bstr(outcome_.errorOutput.view()).Detach(); });
}

HRESULT RunnerResult::get_ExitCode(LONG* exitCode) {
    if (!exitCode) return E_POINTER;
    // Exit codes above 0x7FFFFFFF (NTSTATUS values such as 0xC0000005) read as negative.
    *exitCode = static_cast<LONG>(outcome_.exitCode);
    return S_OK;
}

HRESULT RunnerResult::get_TimedOut(VARIANT_BOOL* timedOut) {
    if (!timedOut) return E_POINTER;
    *timedOut = outcome_.timedOut ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT RunnerResult::get_ProcessId(LONG* processId) {
    if (!processId) return E_POINTER;
    *processId = static_cast<LONG>(outcome_.processId);
    return S_OK;
}

HRESULT RunnerResult::get_Seconds(double* seconds) {
    if (!seconds) return E_POINTER;
    *seconds = outcome_.seconds;
    return S_OK;
}

}  // namespace component
