#pragma once
// The object Start hands back: a running program, its tree and its output collected so far.
// Releasing the last reference while anything of its tree runs ends the tree, at once, on the
// thread of that release.

#include "component/runner/RunnerClass.h"
#include "component/morvaneRunner_h.h"
#include "runner/Runner.h"

#include <memory>

namespace component {

class RunnerProcess final : public RunnerClass<_RunnerProcess, &IID__RunnerProcess> {
public:
    explicit RunnerProcess(std::shared_ptr<runner::Process> process)
        : process_(std::move(process)) {}

    HRESULT STDMETHODCALLTYPE get_ProcessId(LONG* processId) override;
    HRESULT STDMETHODCALLTYPE get_Running(VARIANT_BOOL* running) override;
    HRESULT STDMETHODCALLTYPE get_ExitCode(LONG* exitCode) override;
    HRESULT STDMETHODCALLTYPE get_Output(BSTR* output) override;
    HRESULT STDMETHODCALLTYPE Wait(double TimeoutSeconds, VARIANT_BOOL* ended) override;
    HRESULT STDMETHODCALLTYPE Terminate() override;

private:
    void LastReleased() noexcept override { process_->Abandon(); }

    std::shared_ptr<runner::Process> process_;
};

}  // namespace component
