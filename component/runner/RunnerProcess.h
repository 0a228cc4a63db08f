#pragma once
// The object Start hands back: a running program, its tree, its input and its output collected
// so far, and its events. Releasing the last reference while anything of its tree runs ends the
// tree, at once, on the thread of that release; it never waits for a sink's call (a sink's own
// handler may be the one that releases it).

#include "component/runner/RunnerClass.h"
#include "component/runner/RunnerEvents.h"
#include "component/morvaneRunner_h.h"
#include "runner/Runner.h"

#include <ocidl.h>

#include <memory>
#include <mutex>

namespace component {

class RunnerProcess final
    : public RunnerClass<_RunnerProcess3, &IID__RunnerProcess3,
                         Shipped<_RunnerProcess2, &IID__RunnerProcess2>,
                         Shipped<_RunnerProcess, &IID__RunnerProcess>>,
      public IConnectionPointContainer,
      public IProvideClassInfo2 {
public:
    explicit RunnerProcess(std::shared_ptr<runner::Process> process);
    // Without a program: only its stubs are kept (component/KeptStubs.h), no client reaches it.
    explicit RunnerProcess(ServerHeld held);

    // IUnknown, for every base.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        return RunnerClass::QueryInterface(riid, object);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return RunnerClass::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return RunnerClass::Release(); }

    // _RunnerProcess and _RunnerProcess2 (shipped), and _RunnerProcess3.
    HRESULT STDMETHODCALLTYPE get_ProcessId(LONG* processId) override;
    HRESULT STDMETHODCALLTYPE get_Running(VARIANT_BOOL* running) override;
    HRESULT STDMETHODCALLTYPE get_ExitCode(LONG* exitCode) override;
    HRESULT STDMETHODCALLTYPE get_Output(BSTR* output) override;
    HRESULT STDMETHODCALLTYPE Wait(double TimeoutSeconds, VARIANT_BOOL* ended) override;
    HRESULT STDMETHODCALLTYPE Terminate() override;
    // _RunnerProcess2 and _RunnerProcess3.
    HRESULT STDMETHODCALLTYPE get_ErrorOutput(BSTR* output) override;
    HRESULT STDMETHODCALLTYPE Write(BSTR Text) override;
    HRESULT STDMETHODCALLTYPE WriteLine(BSTR Text) override;
    HRESULT STDMETHODCALLTYPE CloseInput() override;
    HRESULT STDMETHODCALLTYPE ReadOutput(BSTR* text) override;
    HRESULT STDMETHODCALLTYPE ReadErrorOutput(BSTR* text) override;
    HRESULT STDMETHODCALLTYPE ReadLine(double TimeoutSeconds, VARIANT* line) override;
    HRESULT STDMETHODCALLTYPE get_AtEndOfOutput(VARIANT_BOOL* atEnd) override;
    // _RunnerProcess3 only.
    HRESULT STDMETHODCALLTYPE Interrupt() override;

    // IConnectionPointContainer: the one connection point, for _RunnerProcessEvents.
    HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** points) override;
    HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** point) override;

    // IProvideClassInfo2: how WScript.ConnectObject and PowerShell find the events.
    HRESULT STDMETHODCALLTYPE GetClassInfo(ITypeInfo** info) override;
    HRESULT STDMETHODCALLTYPE GetGUID(DWORD kind, GUID* guid) override;

private:
    void* OtherInterface(REFIID riid) override;
    void LastReleased() noexcept override {
        events_->Close();  // no event starts after the last release
        if (process_) process_->Abandon();
    }
    runner::Process& Program() const;  // error 5 for one without a program

    std::shared_ptr<runner::Process> process_;
    std::shared_ptr<RunnerEvents> events_;
    Listening listening_;
    RunnerConnectionPoint connectionPoint_;
};

}  // namespace component
