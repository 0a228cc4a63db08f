#include "bench/ThroughRunner.h"

#include "bench/Report.h"
#include "bench/Stopwatch.h"
#include "os/Bstr.h"

namespace bench {

namespace {

// A string argument in a VARIANT that borrows the BSTR: the caller keeps ownership of [in]
// parameters, so nothing is cleared here.
VARIANT Borrowed(const os::Bstr& text) {
    VARIANT value;
    ::VariantInit(&value);
    value.vt = VT_BSTR;
    value.bstrVal = text.get();
    return value;
}

HRESULT CallRun(_morvaneRunner& runner, const os::Bstr& command, double timeoutSeconds,
                component::ComPtr<_RunResult>& result) {
    const os::Bstr workingDirectory(L"");
    const os::Bstr encoding(L"ansi");
    return runner.Run(Borrowed(command), timeoutSeconds, workingDirectory.get(), encoding.get(),
                      result.receive());
}

// The result's other properties, read after the timing.
HRESULT ReadDetails(_RunResult& result, RunTiming& run) {
    VARIANT_BOOL timedOut = VARIANT_FALSE;
    HRESULT hr = result.get_ExitCode(&run.exitCode);
    if (SUCCEEDED(hr)) hr = result.get_TimedOut(&timedOut);
    if (SUCCEEDED(hr)) hr = result.get_ProcessId(&run.processId);
    if (SUCCEEDED(hr)) hr = result.get_Seconds(&run.serverSeconds);
    run.timedOut = timedOut != VARIANT_FALSE;
    return hr;
}

}  // namespace

component::ComPtr<_morvaneRunner> WarmRunner(const std::wstring& probe) {
    component::ComPtr<_morvaneRunner> runner;
    const HRESULT hr = ::CoCreateInstance(CLSID_morvaneRunner, /*pUnkOuter=*/nullptr,
                                          CLSCTX_LOCAL_SERVER, IID__morvaneRunner,
                                          reinterpret_cast<void**>(runner.receive()));
    if (FAILED(hr)) return {};
    if (TimeServerRun(*runner.get(), OneLineCommand(probe), 0, "line 0\n").seconds < 0) return {};
    return runner;
}

RunTiming TimeServerRun(_morvaneRunner& runner, const std::wstring& commandLine,
                        double timeoutSeconds, std::string_view expected) {
    const os::Bstr command(commandLine);
    component::ComPtr<_RunResult> result;
    os::Bstr output;
    RunTiming run;
    const Stopwatch watch;
    run.status = CallRun(runner, command, timeoutSeconds, result);
    run.runSeconds = watch.Seconds();
    if (FAILED(run.status)) return run;
    run.status = result->get_Output(output.receive());
    const double seconds = watch.Seconds();
    if (SUCCEEDED(run.status)) run.status = ReadDetails(*result.get(), run);
    if (SUCCEEDED(run.status) && SameText(output.view(), expected)) run.seconds = seconds;
    return run;
}

bool SameText(std::wstring_view text, std::string_view expected) {
    if (text.size() != expected.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != static_cast<unsigned char>(expected[i])) return false;
    }
    return true;
}

}  // namespace bench
