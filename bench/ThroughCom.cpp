#include "bench/ThroughCom.h"

#include "bench/Report.h"
#include "bench/ServerMemory.h"
#include "bench/Stopwatch.h"
#include "os/Bstr.h"

namespace bench {

ComApartment::ComApartment()
    : hr_(::CoInitializeEx(/*pvReserved=*/nullptr, COINIT_APARTMENTTHREADED)) {}

ComApartment::~ComApartment() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
}

component::ComPtr<_morvaneCom> WarmServer(const std::wstring& probe) {
    component::ComPtr<_morvaneCom> server;
    HRESULT hr = ::CoCreateInstance(CLSID_morvaneCom, /*pUnkOuter=*/nullptr, CLSCTX_LOCAL_SERVER,
                                    IID__morvaneCom, reinterpret_cast<void**>(server.receive()));
    if (FAILED(hr)) return {};
    const os::Bstr command(OneLineCommand(probe));
    os::Bstr output;
    hr = server->RunCmd2(command.get(), SW_HIDE, output.receive());
    if (FAILED(hr)) return {};
    return server;
}

ComRun TimeServerRunCmd2(_morvaneCom& server, const ServerProcess& process,
                         const std::wstring& commandLine, size_t expectedLength) {
    const os::Bstr command(commandLine);
    os::Bstr output;
    ComRun run;
    run.workingSetBefore = process.Read().current;
    WorkingSetSampler sampler(process);
    const Stopwatch watch;
    const HRESULT hr = server.RunCmd2(command.get(), SW_HIDE, output.receive());
    const double seconds = watch.Seconds();
    run.largestWorkingSet = sampler.Stop();
    run.peakWorkingSet = process.Read().peak;
    if (SUCCEEDED(hr) && output.size() == expectedLength) run.seconds = seconds;
    return run;
}

}  // namespace bench
