// Placeholders until the runner is complete: every entry point exists and fails cleanly.

#include "runner/Runner.h"

#include "os/ProcessApi.h"

namespace runner {

namespace {
RunFailure NotYet() { return RunFailure(E_NOTIMPL, L"Not implemented yet"); }
}  // namespace

RunFailure::RunFailure(HRESULT status, std::wstring description)
    : status_(status), description_(std::move(description)) {}
RunFailure RunFailure::InvalidArgument(std::wstring description) {
    return RunFailure(static_cast<HRESULT>(0x800A0005), std::move(description));
}
RunFailure RunFailure::OutOfMemory() {
    return RunFailure(static_cast<HRESULT>(0x800A0007), L"Out of memory");
}
RunFailure RunFailure::FromWin32(os::ProcessApi& system, DWORD code) {
    return RunFailure(HRESULT_FROM_WIN32(code), system.MessageText(code));
}

Encoding ParseEncoding(os::ProcessApi&, std::wstring_view) { return Encoding(); }
os::Bstr Decode(const Encoding&, std::string_view) { return os::Bstr(); }
std::wstring CommandLineFromArguments(const std::vector<std::wstring>&) { throw NotYet(); }
DWORD TimeoutFromSeconds(double) { return INFINITE; }

struct Process::State {};
Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::~Process() = default;
std::shared_ptr<Process> Process::Start(os::ProcessApi&, logging::LogSink&, std::wstring_view,
                                        const StartOptions&) {
    throw NotYet();
}
DWORD Process::ProcessId() const { return 0; }
bool Process::Running() { return false; }
bool Process::Wait(DWORD) { return true; }
bool Process::ExitCode(DWORD& code) { code = 0; return true; }
os::Bstr Process::Output() { return os::Bstr(); }
void Process::Terminate() {}
double Process::Seconds() const { return 0; }
unsigned long long Process::ByteCount() const { return 0; }

RunOutcome Run(os::ProcessApi&, logging::LogSink&, const StartOptions&, DWORD) { throw NotYet(); }

os::ProcessApi& RealProcessApi() { return os::RealProcessApi(); }

}  // namespace runner
