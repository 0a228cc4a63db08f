// Several clients at once, and the server's lifetime, seen from real clients. Every verdict comes
// from results and from the order of the server's log entries, never from how long something
// took (durations are printed as notes only).
//   clients_lifetime.exe many N              N client processes call at once; one server serves
//   them clients_lifetime.exe release-during-call the last reference goes while its call runs
//   clients_lifetime.exe wait-blocks         a waiting RunCmd holds back another client's call
//   clients_lifetime.exe wait-flags          an early-bound RunCmd waits for any non-zero bWait
//   clients_lifetime.exe exit-window [MS...] clients created around the moment an idle server quits
// Helper roles, started by the cases above:
//   clients_lifetime.exe worker ID NAME      one of the N clients (NAME: the prefix of its events)
//   clients_lifetime.exe child-end EVENT LOG a child that writes a log line when it ends

#include "tests/e2e/clients_support.h"

#include "component/morvaneCom_h.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace clients;

constexpr DWORD kGenerousLimit = 60000;   // for waits that normally take a second or two
constexpr DWORD kServerEndLimit = 30000;  // an idle server quits about 2.5 s after its last object

std::wstring OwnPath() {
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(/*hModule=*/nullptr, path, MAX_PATH);
    return path;
}

HRESULT CreateServer(ComPtr<_morvaneCom>& server) {
    return ::CoCreateInstance(CLSID_morvaneCom, /*pUnkOuter=*/nullptr, CLSCTX_LOCAL_SERVER,
                              IID__morvaneCom, reinterpret_cast<void**>(server.receive()));
}

struct Captured {
    HRESULT status = E_FAIL;
    Bstr text;
};

Captured RunCmd2(_morvaneCom& server, const std::wstring& commandLine) {
    Captured captured;
    captured.status =
        server.RunCmd2(Bstr(commandLine).get(), /*wShowWindow=*/0, captured.text.receive());
    return captured;
}

// Polls the log until an entry appears that starts with the text; false past the limit.
bool WaitForEntry(size_t mark, std::wstring_view start) {
    const ULONGLONG begin = ::GetTickCount64();
    while (::GetTickCount64() - begin < kGenerousLimit) {
        for (const std::wstring& entry : EntriesSince(mark)) {
            if (StartsWith(entry, start)) return true;
        }
        ::Sleep(20);
    }
    return false;
}

// Where each expected entry stands among those since the mark (-1: missing).
std::vector<long> PositionsOf(const std::vector<std::wstring>& entries,
                              const std::vector<std::wstring>& wanted) {
    std::vector<long> positions;
    for (const std::wstring& entry : wanted) {
        const auto found = std::find(entries.begin(), entries.end(), entry);
        positions.push_back(found == entries.end() ? -1
                                                   : static_cast<long>(found - entries.begin()));
    }
    return positions;
}

// How many captured runs were in progress at once, by their log entries (a call served inside
// another's read loop logs between that one's two entries).
int MostAtOnce(const std::vector<std::wstring>& entries) {
    int running = 0;
    int most = 0;
    for (const std::wstring& entry : entries) {
        if (StartsWith(entry, L"[RunCmd2] strCmd = ")) most = std::max(most, ++running);
        if (StartsWith(entry, L"[RunCmd2] strReturn=")) --running;
    }
    return most;
}

void ShowEntries(const std::vector<std::wstring>& entries) {
    for (const std::wstring& entry : entries)
        std::printf("       log [%s]\n", Shown(entry).c_str());
}

bool InOrder(Checks& checks, size_t mark, const std::vector<std::wstring>& wanted,
             const std::string& what) {
    const std::vector<std::wstring> entries = EntriesSince(mark);
    const std::vector<long> positions = PositionsOf(entries, wanted);
    const bool present = std::find(positions.begin(), positions.end(), -1L) == positions.end();
    const bool ordered = present && std::is_sorted(positions.begin(), positions.end());
    checks.Check(ordered, what);
    if (!ordered) ShowEntries(entries);
    return ordered;
}

void CheckNoServerAtStart(Checks& checks) {
    checks.Check(WaitForNoServer(kServerEndLimit) >= 0,
                 "no server process runs before the clients start");
}

void CheckServerEnds(Checks& checks, const std::string& after) {
    const long took = WaitForNoServer(kServerEndLimit);
    if (checks.Check(took >= 0, "the server process ends after " + after)) {
        Checks::Note("the server process was gone " + std::to_string(took) + " ms after " + after);
    }
}

// A named manual-reset event, created by one process and opened by others.
class Event {
public:
    Event(const std::wstring& name, bool create)
        : handle_(create ? ::CreateEventW(/*lpEventAttributes=*/nullptr, /*bManualReset=*/TRUE,
                                          /*bInitialState=*/FALSE, name.c_str())
                         : ::OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, /*bInheritHandle=*/FALSE,
                                        name.c_str())) {}
    void Set() const { ::SetEvent(handle_.get()); }
    bool Wait(DWORD limit = kGenerousLimit) const {
        return ::WaitForSingleObject(handle_.get(), limit) == WAIT_OBJECT_0;
    }
    bool valid() const { return handle_.valid(); }

private:
    UniqueHandle handle_;
};

// ---- many clients
// ---------------------------------------------------------------------------------

// The events one worker and its conductor share, by name.
struct WorkerEvents {
    static std::wstring Prefix() {
        return L"Local\\morvane-clients-" + std::to_wstring(::GetCurrentProcessId());
    }
    static std::wstring Created(const std::wstring& prefix, int id) {
        return prefix + L"-created-" + std::to_wstring(id);
    }
    static std::wstring Called(const std::wstring& prefix, int id) {
        return prefix + L"-called-" + std::to_wstring(id);
    }
    static std::wstring Go(const std::wstring& prefix) { return prefix + L"-go"; }
    static std::wstring Release(const std::wstring& prefix) { return prefix + L"-release"; }
};

std::wstring WorkerOutput(int id) { return L"worker-" + std::to_wstring(id); }
std::wstring WorkerCommand(int id) { return Probe(L"lines 3 100 out " + WorkerOutput(id)); }

// One client: creates its object, waits for the others, calls, waits until told to release.
int Worker(int id, const std::wstring& prefix) {
    Checks checks;
    const std::string me = "worker " + std::to_string(id) + ": ";
    ComApartment apartment;
    const Event created(WorkerEvents::Created(prefix, id), false),
        called(WorkerEvents::Called(prefix, id), false);
    const Event go(WorkerEvents::Go(prefix), false), release(WorkerEvents::Release(prefix), false);
    if (!checks.Check(created.valid() && called.valid() && go.valid() && release.valid(),
                      me + "opens its events")) {
        return checks.FinishQuietly("worker " + std::to_string(id));
    }
    ComPtr<_morvaneCom> server;
    checks.Status(CreateServer(server), S_OK, me + "CoCreateInstance");
    created.Set();
    if (server && go.Wait()) {
        const Captured captured = RunCmd2(*server.get(), WorkerCommand(id));
        checks.Check(captured.status == S_OK &&
                         captured.text.view() == L"line 0\nline 1\nline 2\n" + WorkerOutput(id),
                     me + "RunCmd2 returns its own child's output");
        const Captured parent = RunCmd2(*server.get(), Probe(L"parent"));
        checks.Check(parent.status == S_OK && StartsWith(parent.text.view(), L"parent "),
                     me + "the probe names the server process that started it");
    }
    called.Set();
    release.Wait();
    return checks.FinishQuietly("worker " + std::to_string(id));
}

struct Process {
    UniqueHandle process;
    UniqueHandle thread;
};

Process Start(const std::wstring& arguments) {
    std::wstring commandLine = L"\"" + OwnPath() + L"\" " + arguments;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (!::CreateProcessW(
            /*lpApplicationName=*/nullptr, commandLine.data(), /*lpProcessAttributes=*/nullptr,
            /*lpThreadAttributes=*/nullptr, /*bInheritHandles=*/TRUE, /*dwCreationFlags=*/0,
            /*lpEnvironment=*/nullptr, /*lpCurrentDirectory=*/nullptr, &startup, &info)) {
        return {};
    }
    return {UniqueHandle(info.hProcess), UniqueHandle(info.hThread)};
}

int ManyClients(int count) {
    Checks checks;
    const std::string n = std::to_string(count);
    CheckNoServerAtStart(checks);
    const std::wstring prefix = WorkerEvents::Prefix();
    const Event go(WorkerEvents::Go(prefix), true), release(WorkerEvents::Release(prefix), true);
    std::vector<Event> created, called;
    std::vector<Process> workers;
    for (int id = 0; id < count; ++id) {
        created.emplace_back(WorkerEvents::Created(prefix, id), true);
        called.emplace_back(WorkerEvents::Called(prefix, id), true);
    }
    // The server runs before the clients come. Windows starts one server for activations that
    // arrive together; Wine 8 lets each client that finds none running start its own (6 to 8
    // for 8 clients here), and which of them gets which object is then up to the race.
    ComApartment apartment;
    ComPtr<_morvaneCom> first;
    checks.Status(CreateServer(first), S_OK, "the conductor's own object starts the server");
    const size_t mark = LogMark();
    for (int id = 0; id < count; ++id)
        workers.push_back(Start(L"worker " + std::to_wstring(id) + L" " + prefix));
    checks.Check(std::all_of(workers.begin(), workers.end(),
                             [](const Process& p) { return p.process.valid(); }),
                 "the " + n + " client processes start");

    bool allCreated = true;
    for (const Event& event : created) allCreated = event.Wait() && allCreated;
    checks.Check(allCreated, "all " + n + " clients have created an object");
    checks.Equal(static_cast<long long>(ServerProcesses().size()), 1,
                 "one server process holds all " + n + " objects");

    go.Set();
    bool allCalled = true;
    for (const Event& event : called) allCalled = event.Wait() && allCalled;
    checks.Check(allCalled, "all " + n + " clients have made their calls");
    checks.Equal(static_cast<long long>(ServerProcesses().size()), 1,
                 "still one server process after the calls");

    const std::vector<std::wstring> entries = EntriesSince(mark);
    std::set<std::wstring> parents;
    for (const std::wstring& entry : entries) {
        if (StartsWith(entry, L"[RunCmd2] strReturn=parent ")) parents.insert(entry);
    }
    checks.Check(parents.size() == 1,
                 "every client's probe was started by the same server process");
    Checks::Note("calls running at once on the server, at most: " +
                 std::to_string(MostAtOnce(entries)));
    for (int id = 0; id < count; ++id) {
        InOrder(checks, mark,
                {L"[RunCmd2] strCmd = " + WorkerCommand(id),
                 L"[RunCmd2] strReturn=line 0\nline 1\nline 2\n" + WorkerOutput(id)},
                "the log holds worker " + std::to_string(id) + "'s call and its own result");
    }

    release.Set();
    bool allEnded = true;
    for (const Process& worker : workers) {
        DWORD exitCode = 1;
        allEnded = ::WaitForSingleObject(worker.process.get(), kGenerousLimit) == WAIT_OBJECT_0 &&
                   ::GetExitCodeProcess(worker.process.get(), &exitCode) && exitCode == 0 &&
                   allEnded;
    }
    checks.Check(allEnded, "every client ends with all its checks passed");
    first = ComPtr<_morvaneCom>();
    CheckServerEnds(checks, "the last of " + n + " clients released its object");
    return checks.Finish();
}

// ---- a call outlives its client's last reference
// -------------------------------------------------------

// A single-threaded client that waits for a reply keeps serving calls made to its own objects,
// like an event sink's. This one, called from another apartment while the client's long call
// runs, drops the client's only reference to the object of that call.
//
// A second object of the same server stays alive until the long call has returned. Without it
// Wine 8 deadlocks: the released object is then the server's last one of its interface, and
// Wine's stub manager, deleting that interface's stub on the RPC thread that is still delivering
// the call, waits for that very call to finish (seen in a +ole trace). The reply is never sent
// and the server never ends.
class ReleaseWhenCalled final : public IDispatch {
public:
    ComPtr<_morvaneCom> running;  // the object whose call is running
    ComPtr<_morvaneCom> marker;   // a second object, to leave a mark in the log
    std::wstring markerCall;
    Captured released;
    bool called = false;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (riid != IID_IUnknown && riid != IID_IDispatch) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        *object = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    // Lives on the stack of the test; the count only has to stay balanced.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override { return --references_; }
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
        called = true;
        running =
            ComPtr<_morvaneCom>();  // the client's last reference to the running call's object
        // Served between two reads of the running call: its log entries show that the release
        // above reached the server while that call was still running.
        released = RunCmd2(*marker.get(), markerCall);
        return S_OK;
    }

private:
    ULONG references_ = 0;
};

constexpr std::wstring_view kLongOutput = L"line 0\nline 1\nline 2\nline 3\ncall-ended";

int ReleaseDuringCall() {
    Checks checks;
    CheckNoServerAtStart(checks);
    ComApartment apartment;
    ReleaseWhenCalled sink;
    if (!checks.Status(CreateServer(sink.running), S_OK,
                       "CoCreateInstance of the object whose call will run") ||
        !checks.Status(CreateServer(sink.marker), S_OK, "CoCreateInstance of a second object")) {
        return checks.Finish();
    }
    const std::wstring longCall = Probe(L"lines 4 250 out call-ended");
    sink.markerCall = Probe(L"out released");
    const size_t mark = LogMark();

    // Another apartment calls the sink once the long call has begun on the server.
    IStream* stream = nullptr;
    ::CoMarshalInterThreadInterfaceInStream(IID_IDispatch, &sink, &stream);
    std::thread caller([stream, mark, &longCall] {
        ComApartment callerApartment(COINIT_MULTITHREADED);
        ComPtr<IDispatch> proxy;
        ::CoGetInterfaceAndReleaseStream(stream, IID_IDispatch,
                                         reinterpret_cast<void**>(proxy.receive()));
        if (proxy && WaitForEntry(mark, L"[RunCmd2] strCmd = " + longCall)) {
            DISPPARAMS none = {};
            proxy->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none,
                          nullptr, nullptr, nullptr);
        }
    });
    _morvaneCom* calledOn = sink.running.get();
    const Captured result = RunCmd2(*calledOn, longCall);
    caller.join();

    checks.Check(
        sink.called,
        "the client was called, and released the object, while its call on it was running");
    checks.Check(sink.released.status == S_OK && sink.released.text.view() == L"released",
                 "a call made after the release succeeds");
    const bool whole = result.status == S_OK && result.text.view() == kLongOutput;
    if (!whole && !WineVersion().empty()) {
        // Wine frees the client's proxy at the release, and the reply that arrives later cannot
        // be unmarshalled (RPC_X_BAD_STUB_DATA). The server's side shows in its log below.
        Checks::Note("Wine " + WineVersion() +
                     " does not hand the reply to a client that released the proxy "
                     "during the call (" +
                     Hex(result.status) + "); the log shows the call's end on the server");
    } else {
        checks.Check(whole,
                     "the client receives the whole output of the call whose object it released (" +
                         Hex(result.status) + ")");
    }
    InOrder(checks, mark,
            {L"[RunCmd2] strCmd = " + longCall, L"[RunCmd2] strCmd = " + sink.markerCall,
             L"[RunCmd2] strReturn=released", L"[RunCmd2] strReturn=" + std::wstring(kLongOutput)},
            "log: the release and the next call happened inside the running call, which then ended "
            "with its "
            "whole output");
    sink.marker = ComPtr<_morvaneCom>();
    CheckServerEnds(checks, "the client released its second object");
    return checks.Finish();
}

// ---- a waiting RunCmd holds the server's thread
// ---------------------------------------------------

// The child of the waiting RunCmd: once the other client is about to call, it lets a moment pass
// and writes its own line into the server's log just before it ends.
int ChildEnd(const std::wstring& eventName, const std::wstring& logPath) {
    const Event otherClientCalls(eventName, false);
    otherClientCalls.Wait();
    ::Sleep(500);  // gives the other call time to reach the server, which must not serve it yet
    const std::string line = "KelvoraCom: Run Time: (child); [child] ends\r\n";
    UniqueHandle log(
        ::CreateFileW(logPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      /*lpSecurityAttributes=*/nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                      /*hTemplateFile=*/nullptr));
    DWORD written = 0;
    ::WriteFile(log.get(), line.data(), static_cast<DWORD>(line.size()), &written,
                /*lpOverlapped=*/nullptr);
    return 0;
}

int WaitBlocks() {
    Checks checks;
    CheckNoServerAtStart(checks);
    ComApartment apartment(COINIT_MULTITHREADED);
    ComPtr<_morvaneCom> waiting, other;
    if (!checks.Status(CreateServer(waiting), S_OK,
                       "CoCreateInstance of the waiting client's object") ||
        !checks.Status(CreateServer(other), S_OK,
                       "CoCreateInstance of the other client's object")) {
        return checks.Finish();
    }
    const std::wstring eventName = WorkerEvents::Prefix() + L"-other-calls";
    const Event otherCalls(eventName, true);
    const std::wstring waitedCommand =
        L"\"" + OwnPath() + L"\" child-end " + eventName + L" \"" + LogPath() + L"\"";
    const std::wstring otherCommand = Probe(L"out served");
    const size_t mark = LogMark();
    HRESULT waitStatus = E_FAIL;
    VARIANT_BOOL waited = VARIANT_FALSE;
    _morvaneCom* waitingOn = waiting.get();
    std::thread waiter([&] {
        ComApartment waiterApartment(COINIT_MULTITHREADED);
        waitStatus =
            waitingOn->RunCmd(Bstr(waitedCommand).get(), /*wShowWindow=*/0, VARIANT_TRUE, &waited);
    });
    checks.Check(WaitForEntry(mark, L"[RunCmd] strCmd = " + waitedCommand),
                 "the waiting RunCmd has begun");
    otherCalls.Set();
    const Captured served = RunCmd2(*other.get(), otherCommand);
    waiter.join();

    checks.Check(waitStatus == S_OK && waited == VARIANT_TRUE,
                 "the waiting RunCmd returns VARIANT_TRUE");
    checks.Check(served.status == S_OK && served.text.view() == L"served",
                 "the other client's call succeeds");
    InOrder(checks, mark,
            {L"[RunCmd] strCmd = " + waitedCommand, L"[child] ends",
             L"[RunCmd2] strCmd = " + otherCommand, L"[RunCmd2] strReturn=served"},
            "log: the other call was served only after the waited-for child had ended");
    waiting = ComPtr<_morvaneCom>();
    other = ComPtr<_morvaneCom>();
    CheckServerEnds(checks, "both clients released their objects");
    return checks.Finish();
}

// ---- bWait through the vtable -------------------------------------------------------------------

// Any non-zero bWait waits, not only VARIANT_TRUE (-1): a C++ client may pass 1 or any other value.
// The child writes its file only after a pause, so the file being there when the call returns
// shows that the call waited for the child's end; a call that does not wait returns long before.
struct WaitFlagCase {
    VARIANT_BOOL flag;
    bool waits;
    DWORD childPause;  // milliseconds before the child writes its file
};

bool FileExists(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool WaitForFile(const std::wstring& path) {
    const ULONGLONG begin = ::GetTickCount64();
    while (!FileExists(path)) {
        if (::GetTickCount64() - begin > kGenerousLimit) return false;
        ::Sleep(50);
    }
    return true;
}

int WaitFlags() {
    Checks checks;
    CheckNoServerAtStart(checks);
    ComApartment apartment;
    ComPtr<_morvaneCom> server;
    if (!checks.Status(CreateServer(server), S_OK, "CoCreateInstance")) return checks.Finish();
    const WaitFlagCase cases[] = {
        {1, true, 1000},
        {-1, true, 1000},
        {2, true, 1000},
        {0, false, 3000},
    };
    for (const WaitFlagCase& flagCase : cases) {
        const std::string flag = "bWait " + std::to_string(flagCase.flag);
        const std::wstring file = ScratchDir() + L"wait-flag" + std::to_wstring(flagCase.flag);
        ::DeleteFileW(file.c_str());
        const std::wstring command =
            Probe(L"sleep " + std::to_wstring(flagCase.childPause) + L" touch \"" + file + L"\"");
        VARIANT_BOOL started = VARIANT_FALSE;
        const HRESULT status =
            server->RunCmd(Bstr(command).get(), /*wShowWindow=*/0, flagCase.flag, &started);
        const bool written = FileExists(file);
        checks.Check(status == S_OK && started == VARIANT_TRUE,
                     "RunCmd with " + flag + " returns VARIANT_TRUE (" + Hex(status) + ")");
        if (flagCase.waits) {
            checks.Check(written, flag + ": the child had ended when the call returned");
        } else {
            checks.Check(!written, flag + ": the call returned while the child still ran");
            // The child ends before the next case, and before the server may.
            checks.Check(WaitForFile(file), flag + ": the child ran to its end");
        }
    }
    server = ComPtr<_morvaneCom>();
    CheckServerEnds(checks, "the client released its object");
    return checks.Finish();
}

// ---- clients arriving while an idle server quits ------------------------------------------------

// After its last object goes the server lingers, then revokes its class, then quits: each delay
// makes the next client arrive at another point of that sequence.
//
// Under Wine 8 a client has no second chance at the moment of the revoke itself: Wine's
// activation connects to the server's class endpoint and then asks it for the class object
// (QueryService); a revoke between the two makes CoCreateInstance fail with E_FAIL ("no class
// object could be created", seen in a +ole trace), without the retry Windows' activation makes
// against a stopping server. Only there, and only once, does this client try again.
HRESULT CreateInExitWindow(ComPtr<_morvaneCom>& server) {
    HRESULT created = CreateServer(server);
    if (created == E_FAIL && !WineVersion().empty()) {
        Checks::Note("  the activation met the revoke (E_FAIL under Wine " + WineVersion() +
                     "); trying once more");
        created = CreateServer(server);
    }
    return created;
}

// A client that comes this soon after the last release is served by the same process: the
// server lingers (2 s) for it. Later delays meet the exit sequence, where either is right.
constexpr DWORD kSurelyLingering = 1000;

// The id of the server process that ran the probe, from its "parent ID" line; 0 if none.
DWORD ServingProcess(const std::wstring& parentLine) {
    return StartsWith(parentLine, L"parent ") ? std::wcstoul(parentLine.c_str() + 7, nullptr, 10)
                                              : 0;
}

bool IsServerProcess(DWORD id) {
    const std::vector<DWORD> servers = ServerProcesses();
    return id != 0 && std::find(servers.begin(), servers.end(), id) != servers.end();
}

int ExitWindow(std::vector<DWORD> delays) {
    Checks checks;
    CheckNoServerAtStart(checks);
    ComApartment apartment;
    // Lingering; still lingering; about the revoke; revoked but running; about the quit; gone.
    if (delays.empty()) delays = {kSurelyLingering, 1950, 1990, 2200, 2500, 2600};
    DWORD previousServer = 0;
    for (size_t round = 0; round <= delays.size(); ++round) {
        const DWORD delay = round == 0 ? 0 : delays[round - 1];
        const std::string what = round == 0 ? std::string("the first client")
                                            : "a client " + std::to_string(delay) +
                                                  " ms after the previous one released its object";
        ComPtr<_morvaneCom> server;
        const HRESULT created = CreateInExitWindow(server);
        Captured parent;
        if (server) parent = RunCmd2(*server.get(), Probe(L"parent"));
        const bool served =
            created == S_OK && parent.status == S_OK && StartsWith(parent.text.view(), L"parent ");
        checks.Check(served,
                     what + " creates its object and calls" +
                         (served ? "" : " (" + Hex(created) + ", " + Hex(parent.status) + ")"));
        const DWORD thisServer = ServingProcess(std::wstring(parent.text.view()));
        if (served) {
            checks.Check(IsServerProcess(thisServer),
                         "the probe's parent (" + std::to_string(thisServer) +
                             ") is a server process");
        }
        if (round > 0 && delay <= kSurelyLingering) {
            checks.Check(thisServer != 0 && thisServer == previousServer,
                         what + " is served by the same, lingering server process (" +
                             std::to_string(previousServer) + ", then " +
                             std::to_string(thisServer) + ")");
        } else if (round > 0) {
            Checks::Note(std::string("  served by ") +
                         (thisServer == previousServer ? "the same" : "a new") +
                         " server process (" + std::to_string(thisServer) + ")");
        }
        previousServer = thisServer;
        server = ComPtr<_morvaneCom>();
        if (round < delays.size()) ::Sleep(delays[round]);
    }
    CheckServerEnds(checks, "the last client released its object");
    return checks.Finish();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring role = argc > 1 ? argv[1] : L"";
    if (role == L"many" && argc > 2) return ManyClients(_wtoi(argv[2]));
    if (role == L"worker" && argc > 3) return Worker(_wtoi(argv[2]), argv[3]);
    if (role == L"release-during-call") return ReleaseDuringCall();
    if (role == L"wait-blocks") return WaitBlocks();
    if (role == L"wait-flags") return WaitFlags();
    if (role == L"child-end" && argc > 3) return ChildEnd(argv[2], argv[3]);
    if (role == L"exit-window") {
        // Other delays may be given, to look closer at one moment of the sequence.
        std::vector<DWORD> delays;
        for (int i = 2; i < argc; ++i) delays.push_back(static_cast<DWORD>(_wtoi(argv[i])));
        return ExitWindow(delays);
    }
    std::fprintf(
        stderr,
        "usage: clients_lifetime.exe many N | release-during-call | wait-blocks | wait-flags | "
        "exit-window [MS...]\n");
    return 2;
}
