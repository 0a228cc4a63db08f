#include "component/runner/RunnerProcess.h"

#include "component/runner/RunnerErrors.h"
#include "os/Bstr.h"
#include "os/ProcessApi.h"

#include <new>
#include <string>

namespace component {

namespace {

const IID& kInterface = IID__RunnerProcess3;

}  // namespace

namespace {

// Each sink's own reader of the program's events, from its first line.
RunnerEvents::Readers ReadersOf(const std::shared_ptr<runner::Process>& process) {
    return [program = std::weak_ptr<runner::Process>(process)]() {
        const std::shared_ptr<runner::Process> running = program.lock();
        return running ? running->ReadEvents() : nullptr;
    };
}

}  // namespace

RunnerProcess::RunnerProcess(std::shared_ptr<runner::Process> process)
    : process_(std::move(process)),
      events_(std::make_shared<RunnerEvents>(os::RealProcessApi(), ReadersOf(process_))),
      listening_([this] { Program().Listen(events_); }),
      connectionPoint_(*this, *events_, [this] { return listening_.Start(); }) {}

RunnerProcess::RunnerProcess(ServerHeld held)
    : RunnerClass(held),
      events_(std::make_shared<RunnerEvents>(os::RealProcessApi(), ReadersOf(nullptr))),
      listening_([] {}),
      connectionPoint_(*this, *events_, [] { return S_OK; }) {}

runner::Process& RunnerProcess::Program() const {
    if (!process_) throw runner::RunFailure::InvalidArgument(L"Invalid procedure call: no program");
    return *process_;
}

void* RunnerProcess::OtherInterface(REFIID riid) {
    if (riid == IID_IConnectionPointContainer) return static_cast<IConnectionPointContainer*>(this);
    if (riid == IID_IProvideClassInfo || riid == IID_IProvideClassInfo2) {
        return static_cast<IProvideClassInfo2*>(this);
    }
    return nullptr;
}

HRESULT RunnerProcess::get_ProcessId(LONG* processId) {
    if (!processId) return E_POINTER;
    *processId = 0;
    return RunnerGuarded(kInterface,
                         [&] { *processId = static_cast<LONG>(Program().ProcessId()); });
}

HRESULT RunnerProcess::get_Running(VARIANT_BOOL* running) {
    if (!running) return E_POINTER;
    *running = VARIANT_FALSE;
    return RunnerGuarded(kInterface, [&] {
        *running = Program().Running() ? VARIANT_TRUE : VARIANT_FALSE;
    });
}

HRESULT RunnerProcess::get_ExitCode(LONG* exitCode) {
    if (!exitCode) return E_POINTER;
    *exitCode = 0;
    return RunnerGuarded(kInterface, [&] {
        DWORD code = 0;
        if (!Program().ExitCode(code)) {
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
    return RunnerGuarded(kInterface, [&] { *output = Program().Output().Detach(); });
}

HRESULT RunnerProcess::Wait(double TimeoutSeconds, VARIANT_BOOL* ended) {
    if (!ended) return E_POINTER;
    *ended = VARIANT_FALSE;
    const CallReference self(*this);  // another client may release it while it waits
    return RunnerGuarded(kInterface, [&] {
        const DWORD limit = runner::TimeoutFromSeconds(TimeoutSeconds);
        *ended = Program().Wait(limit) ? VARIANT_TRUE : VARIANT_FALSE;
    });
}

HRESULT RunnerProcess::Terminate() {
    return RunnerGuarded(kInterface, [&] { Program().Terminate(); });
}

HRESULT RunnerProcess::Interrupt() {
    const CallReference self(*this);  // the helper's run takes a moment; a release must wait
    return RunnerGuarded(kInterface, [&] { Program().Interrupt(); });
}


HRESULT RunnerProcess::get_ErrorOutput(BSTR* output) {
    if (!output) return E_POINTER;
    *output = nullptr;
    return RunnerGuarded(kInterface, [&] { *output = Program().ErrorOutput().Detach(); });
}

HRESULT RunnerProcess::Write(BSTR Text) {
    const CallReference self(*this);  // a full pipe may hold the call; a release must not end it
    return RunnerGuarded(kInterface, [&] { Program().Write(os::ViewOf(Text)); });
}

HRESULT RunnerProcess::WriteLine(BSTR Text) {
    const CallReference self(*this);
    return RunnerGuarded(kInterface, [&] {
        std::wstring line(os::ViewOf(Text));
        line.append(L"\r\n");
        Program().Write(line);
    });
}

HRESULT RunnerProcess::CloseInput() {
    return RunnerGuarded(kInterface, [&] { Program().CloseInput(); });
}

HRESULT RunnerProcess::ReadOutput(BSTR* text) {
    if (!text) return E_POINTER;
    *text = nullptr;
    return RunnerGuarded(kInterface, [&] { *text = Program().ReadOutput().Detach(); });
}

HRESULT RunnerProcess::ReadErrorOutput(BSTR* text) {
    if (!text) return E_POINTER;
    *text = nullptr;
    return RunnerGuarded(kInterface, [&] { *text = Program().ReadErrorOutput().Detach(); });
}

// Empty (VBScript's IsEmpty, JScript's undefined) when the limit passes before a whole line.
HRESULT RunnerProcess::ReadLine(double TimeoutSeconds, VARIANT* line) {
    if (!line) return E_POINTER;
    ::VariantInit(line);
    const CallReference self(*this);  // another client may release it while it waits
    return RunnerGuarded(kInterface, [&] {
        const DWORD limit = runner::TimeoutFromSeconds(TimeoutSeconds);
        std::optional<os::Bstr> read = Program().ReadLine(limit);
        if (!read) return;
        line->bstrVal = read->Detach();
        line->vt = VT_BSTR;
    });
}

HRESULT RunnerProcess::get_AtEndOfOutput(VARIANT_BOOL* atEnd) {
    if (!atEnd) return E_POINTER;
    *atEnd = VARIANT_FALSE;
    return RunnerGuarded(kInterface, [&] {
        *atEnd = Program().AtEndOfOutput() ? VARIANT_TRUE : VARIANT_FALSE;
    });
}

// ---- events ------------------------------------------------------------------------------

// Hosts that look for the outgoing interface by enumerating find the one point.
HRESULT RunnerProcess::EnumConnectionPoints(IEnumConnectionPoints** points) {
    return ConnectionPointList::Create(connectionPoint_, /*position=*/0, points);
}

HRESULT RunnerProcess::FindConnectionPoint(REFIID riid, IConnectionPoint** point) {
    if (!point) return E_POINTER;
    *point = nullptr;
    if (riid != DIID__RunnerProcessEvents) return CONNECT_E_NOCONNECTION;
    connectionPoint_.AddRef();
    *point = &connectionPoint_;
    return S_OK;
}

HRESULT RunnerProcess::GetClassInfo(ITypeInfo** info) {
    if (!info) return E_POINTER;
    *info = nullptr;
    return GuardStatus([&] { return LoadRunnerClassInfo(CLSID_RunnerProcess, info); });
}

HRESULT RunnerProcess::GetGUID(DWORD kind, GUID* guid) {
    if (!guid) return E_POINTER;
    if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
        *guid = GUID_NULL;
        return E_INVALIDARG;
    }
    *guid = DIID__RunnerProcessEvents;
    return S_OK;
}

}  // namespace component
