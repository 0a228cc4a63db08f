#include "bench/ScaleCase.h"

#include "bench/ProcessList.h"
#include "bench/ServerMemory.h"
#include "bench/Stopwatch.h"
#include "component/ComPtr.h"
#include "component/morvaneRunner_h.h"
#include "os/Bstr.h"
#include "os/Handle.h"
#include "os/System.h"

#include <objbase.h>
#include <ocidl.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <string>

namespace bench {

namespace {

using component::ComPtr;

struct Figures {
    double reserved = 0;   // bytes of address space reserved, not committed
    double committed = 0;  // bytes committed (private, mapped and image)
    double resident = 0;   // the working set
    double threads = 0;
};

DWORD ServerId() {
    const std::vector<DWORD> ids = ProcessesNamed(ListProcesses(), L"morvaneCom.exe");
    return ids.size() == 1 ? ids.front() : 0;
}

double ThreadsOf(DWORD id) {
    const os::Handle snapshot(os::RealSystem(), ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == id) return entry.cntThreads;
    }
    return 0;
}

Figures FiguresOf(DWORD id) {
    Figures figures;
    const os::Handle process(os::RealSystem(),
                             ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ,
                                           /*bInheritHandle=*/FALSE, id));
    MEMORY_BASIC_INFORMATION region = {};
    for (ULONG_PTR at = 0;
         ::VirtualQueryEx(process.get(), reinterpret_cast<LPCVOID>(at), &region, sizeof(region)) ==
         sizeof(region);) {
        if (region.State == MEM_RESERVE) figures.reserved += static_cast<double>(region.RegionSize);
        if (region.State == MEM_COMMIT) figures.committed += static_cast<double>(region.RegionSize);
        const ULONG_PTR next = reinterpret_cast<ULONG_PTR>(region.BaseAddress) + region.RegionSize;
        if (next <= at) break;
        at = next;
    }
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof(counters);
    if (::GetProcessMemoryInfo(process.get(), &counters, sizeof(counters))) {
        figures.resident = static_cast<double>(counters.WorkingSetSize);
    }
    figures.threads = ThreadsOf(id);
    return figures;
}

// A sink that answers every event; `hold`, when set, keeps its first call until it is signaled.
class QuietSink final : public IDispatch {
public:
    explicit QuietSink(HANDLE hold = nullptr) : hold_(hold) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID__RunnerProcessEvents) {
            *object = static_cast<IDispatch*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }  // lives as long as the case
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        if (hold_) ::WaitForSingleObject(hold_, INFINITE);
        return S_OK;
    }

private:
    const HANDLE hold_;
};

// The cookie of `sink` advised on `process`, 0 when the Advise failed.
DWORD AdviseOn(IUnknown& process, IDispatch& sink) {
    ComPtr<IConnectionPointContainer> container;
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    if (SUCCEEDED(process.QueryInterface(IID_IConnectionPointContainer,
                                         reinterpret_cast<void**>(container.receive()))) &&
        SUCCEEDED(container->FindConnectionPoint(DIID__RunnerProcessEvents, point.receive()))) {
        point->Advise(&sink, &cookie);
    }
    return cookie;
}

ComPtr<_RunnerProcess2> StartProbe(_morvaneRunner2& runner, const std::wstring& probe,
                                   const std::wstring& verbs, HRESULT& status) {
    VARIANT command;
    ::VariantInit(&command);
    command.vt = VT_BSTR;
    command.bstrVal = ::SysAllocString((L"\"" + probe + L"\" " + verbs).c_str());
    VARIANT omitted;
    ::VariantInit(&omitted);
    omitted.vt = VT_ERROR;
    omitted.scode = DISP_E_PARAMNOTFOUND;
    ComPtr<_RunnerProcess2> process;
    status = runner.Start(command, nullptr, nullptr, omitted, omitted, process.receive());
    ::VariantClear(&command);
    return process;
}

ComPtr<_RunnerProcess2> StartEcho(_morvaneRunner2& runner, const std::wstring& probe,
                                  HRESULT& status) {
    return StartProbe(runner, probe, L"echo 0", status);
}

// `what` names the programs counted: the growth from `from` to `to` is theirs.
void PrintCost(const std::string& what, size_t count, const Figures& from, const Figures& to) {
    const auto per = [count](double after, double before) { return (after - before) / count / 1024; };
    std::printf("SCALE %s: per program %.0f KiB address space (%.0f reserved, %.0f committed), "
                "%.0f KiB resident, %.3f threads; the server then %.1f MiB address space, %.1f "
                "MiB resident, %.0f threads\n",
                what.c_str(), per(to.reserved + to.committed, from.reserved + from.committed),
                per(to.reserved, from.reserved), per(to.committed, from.committed),
                per(to.resident, from.resident), (to.threads - from.threads) / count,
                (to.reserved + to.committed) / 1048576, to.resident / 1048576, to.threads);
    std::fflush(stdout);
}

}  // namespace

int ProgramsAtOnce(const std::wstring& probe, const std::vector<size_t>& counts, bool advised) {
    QuietSink sink;
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int failures = 0;
    {
        ComPtr<_morvaneRunner2> runner;
        if (FAILED(::CoCreateInstance(CLSID_morvaneRunner, nullptr, CLSCTX_LOCAL_SERVER,
                                      IID__morvaneRunner2,
                                      reinterpret_cast<void**>(runner.receive())))) {
            std::printf("FAILED case 11: no runner\n");
            return 1;
        }
        const DWORD server = ServerId();
        {  // one program first, so that what the server makes once is there before the count
            HRESULT status = S_OK;
            ComPtr<_RunnerProcess2> first = StartEcho(*runner.get(), probe, status);
        }
        ::Sleep(1000);
        const Figures idle = FiguresOf(server);
        std::printf("    the server before: %.1f MiB address space, %.1f MiB resident, %.0f threads\n",
                    (idle.reserved + idle.committed) / 1048576, idle.resident / 1048576, idle.threads);
        std::vector<ComPtr<_RunnerProcess2>> programs;
        Figures previous = idle;
        size_t previousCount = 0;
        const Stopwatch clock;
        for (const size_t count : counts) {
            HRESULT status = S_OK;
            while (programs.size() < count) {
                ComPtr<_RunnerProcess2> process = StartEcho(*runner.get(), probe, status);
                if (FAILED(status)) break;
                if (advised && AdviseOn(*process.get(), sink) == 0) {
                    status = E_FAIL;
                    break;
                }
                programs.push_back(std::move(process));
            }
            const double seconds = clock.Seconds();
            ::Sleep(500);
            const Figures now = FiguresOf(server);
            if (programs.size() < count) {
                std::printf("SCALE Start%s failed with 0x%08lX after %zu programs (%.1f s)\n", advised ? " or Advise" : "",
                            static_cast<unsigned long>(status), programs.size(), seconds);
                PrintCost(std::to_string(programs.size()) + " programs", programs.size(), idle, now);
                ++failures;
                break;
            }
            const std::string what = advised ? " advised programs" : " programs";
            std::printf("SCALE %zu%s started in %.1f s\n", count, what.c_str(), seconds);
            PrintCost(std::to_string(count) + what, count, idle, now);
            if (previousCount != 0) {
                // The programs added since the last count alone: the pool's few threads, made
                // with the first program, are in neither count.
                PrintCost("from " + std::to_string(previousCount) + " to " + std::to_string(count),
                          count - previousCount, previous, now);
            }
            previous = now;
            previousCount = count;
        }
        const Stopwatch releasing;
        programs.clear();
        std::printf("    released in %.1f s\n", releasing.Seconds());
    }
    ::CoUninitialize();
    return failures == 0 ? 0 : 1;
}

int StalledSink(const std::wstring& probe, size_t mebibytes) {
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int failures = 0;
    {
        ComPtr<_morvaneRunner2> runner;
        if (FAILED(::CoCreateInstance(CLSID_morvaneRunner, nullptr, CLSCTX_LOCAL_SERVER,
                                      IID__morvaneRunner2,
                                      reinterpret_cast<void**>(runner.receive())))) {
            std::printf("FAILED case 16: no runner\n");
            return 1;
        }
        const ServerProcess server = ServerProcess::Find();
        const std::wstring verbs = L"pattern " + std::to_wstring(mebibytes << 20);
        size_t largest[2] = {};
        for (int stalled = 0; stalled < 2; ++stalled) {
            const os::Handle hold(os::RealSystem(), ::CreateEventW(nullptr, TRUE, FALSE, nullptr));
            QuietSink sink(hold.get());
            ::Sleep(1000);
            WorkingSetSampler sampler(server);
            HRESULT status = S_OK;
            ComPtr<_RunnerProcess2> process = StartProbe(*runner.get(), probe, verbs, status);
            if (FAILED(status) || (stalled && AdviseOn(*process.get(), sink) == 0)) {
                std::printf("FAILED case 16: 0x%08lX\n", static_cast<unsigned long>(status));
                ++failures;
                break;
            }
            VARIANT_BOOL ended = VARIANT_FALSE;
            process->Wait(120, &ended);
            ::Sleep(1000);  // the sink's place, not the text, is all that waits meanwhile
            largest[stalled] = sampler.Stop();
            ::SetEvent(hold.get());
            process = ComPtr<_RunnerProcess2>();
        }
        const double base = static_cast<double>(largest[0]) / 1048576;
        const double with = static_cast<double>(largest[1]) / 1048576;
        std::printf("SCALE stalled sink, %zu MiB of short lines: the server's largest working set "
                    "%.1f MiB with no sink, %.1f MiB with a stalled sink (%+.1f MiB, %+.1f %%)\n",
                    mebibytes, base, with, with - base, base > 0 ? (with - base) * 100 / base : 0);
    }
    ::CoUninitialize();
    return failures == 0 ? 0 : 1;
}

}  // namespace bench
