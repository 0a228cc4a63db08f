#pragma once
// The object Run hands back: what came of one run, fixed once it has ended.

#include "component/runner/RunnerClass.h"
#include "component/morvaneRunner_h.h"
#include "runner/Runner.h"

namespace component {

class RunnerResult final
    : public RunnerClass<_RunResult2, &IID__RunResult2, Shipped<_RunResult, &IID__RunResult>> {
public:
    explicit RunnerResult(runner::RunOutcome outcome) : outcome_(std::move(outcome)) {}
    explicit RunnerResult(ServerHeld held) : RunnerClass(held) {}

    HRESULT STDMETHODCALLTYPE get_Output(BSTR* output) override;
    HRESULT STDMETHODCALLTYPE get_ExitCode(LONG* exitCode) override;
    HRESULT STDMETHODCALLTYPE get_TimedOut(VARIANT_BOOL* timedOut) override;
    HRESULT STDMETHODCALLTYPE get_ProcessId(LONG* processId) override;
    HRESULT STDMETHODCALLTYPE get_Seconds(double* seconds) override;
    HRESULT STDMETHODCALLTYPE get_ErrorOutput(BSTR* output) override;

private:
    runner::RunOutcome outcome_;
};

}  // namespace component
