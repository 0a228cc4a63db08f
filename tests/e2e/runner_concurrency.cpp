// The second class with several client processes on one server process at once. Each runner call
// waits on a thread of its own, so it returns when its own program ends (or its own timeout
// fires), whatever the other clients' calls are doing.
//   runner_concurrency.exe rows            the table of cases in Rows(), one after another
//   runner_concurrency.exe shared-process  one process object used from two clients at once
//   runner_concurrency.exe load            8 clients x 50 calls at once; the server's handles and
//                                          threads back where they were, the server gone after
//   runner_concurrency.exe many            1000 programs held by one client at once, each
//                                          answering a line, another client served meanwhile;
//                                          every tree gone after the release, the threads back
//   runner_concurrency.exe many-advised    the same 1000 programs, each object with one sink in
//                                          the client's apartment: each hears its line and
//                                          Exited; the server's threads and memory stay within
//                                          the bounds of a sink at rest, and come back after
//   runner_concurrency.exe flood-sink      a program writes 3 GiB in short lines to a sink in the
//                                          client's apartment: whatever fails meanwhile, the server
//                                          stays the same process and serves another client, and
//                                          nothing of the program is left after the release
//   runner_concurrency.exe blocked-waits   200 calls blocked in Wait at once, each on a program of
//                                          its own, and another client's Run served within 1 s
// Started by those, not by hand:
//   actor ...                    one client of a row (ActorMain)
//   holder HEX EVENT             the second client of shared-process (HolderMain)
//   load-worker N PID READY GATE one client of the load case (LoadWorkerMain)
//   one-run PID SECONDS          another client of many and blocked-waits (OneRunMain)

#include "tests/e2e/clients_support.h"
#include "tests/e2e/reliability_support.h"
#include "tests/e2e/runner_events_support.h"

#include "component/morvaneRunner_h.h"

#include <ocidl.h>

#include <algorithm>
#include <map>
#include <cstdio>
#include <cwchar>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace clients;

constexpr DWORD kReadyLimitMs = 60000;  // a client process started and holding its object
constexpr long kEndedExitCode = 1;      // the exit code of a program the runner ended

// ---- small owners and helpers ------------------------------------------------------------------

// The calls of different clients are compared on one clock: the performance counter is the
// same in every process of the system.
LONGLONG Now() {
    LARGE_INTEGER counter;
    ::QueryPerformanceCounter(&counter);
    return counter.QuadPart;
}

double SecondsBetween(LONGLONG from, LONGLONG to) {
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    return static_cast<double>(to - from) / static_cast<double>(frequency.QuadPart);
}

std::string Fixed(double value, int decimals = 2) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

// Waits for every process to end; false when one still runs at the limit.
bool WaitForAllProcesses(const std::vector<UniqueHandle>& processes, DWORD limitMs) {
    const ULONGLONG start = ::GetTickCount64();
    for (const UniqueHandle& process : processes) {
        const ULONGLONG spent = ::GetTickCount64() - start;
        const DWORD left = spent >= limitMs ? 0 : static_cast<DWORD>(limitMs - spent);
        if (!process.valid() || ::WaitForSingleObject(process.get(), left) != WAIT_OBJECT_0)
            return false;
    }
    return true;
}

DWORD ExitCodeOf(const UniqueHandle& process) {
    DWORD code = 0xFFFFFFFF;
    if (process.valid()) ::GetExitCodeProcess(process.get(), &code);
    return code;
}

void EndStragglers(const std::vector<UniqueHandle>& processes) {
    for (const UniqueHandle& process : processes) {
        if (process.valid() && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT)
            ::TerminateProcess(process.get(), 99);
    }
}

// Names for the events and semaphores one test run shares with its helpers.
std::wstring SharedName(const std::wstring& what) {
    return L"Local\\morvane-concurrency-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + what;
}

UniqueHandle NewEvent(const std::wstring& name) {
    return UniqueHandle(::CreateEventW(/*lpEventAttributes=*/nullptr, /*bManualReset=*/TRUE,
                                       /*bInitialState=*/FALSE, name.c_str()));
}

UniqueHandle OpenNamedEvent(const std::wstring& name) {
    return UniqueHandle(
        ::OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, /*bInheritHandle=*/FALSE, name.c_str()));
}

UniqueHandle NewSemaphore(const std::wstring& name, LONG most) {
    return UniqueHandle(::CreateSemaphoreW(/*lpSemaphoreAttributes=*/nullptr,
                                           /*lInitialCount=*/0, most, name.c_str()));
}

UniqueHandle OpenNamedSemaphore(const std::wstring& name) {
    return UniqueHandle(
        ::OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, /*bInheritHandle=*/FALSE, name.c_str()));
}

// Counts the semaphore down `count` times; false when it was not released that often in time.
bool WaitForReady(const UniqueHandle& ready, int count) {
    for (int i = 0; i < count; ++i) {
        if (::WaitForSingleObject(ready.get(), kReadyLimitMs) != WAIT_OBJECT_0) return false;
    }
    return true;
}

bool WriteText(const std::wstring& path, const std::string& text) {
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, /*dwShareMode=*/0,
                                    /*lpSecurityAttributes=*/nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, /*hTemplateFile=*/nullptr));
    DWORD written = 0;
    return file.valid() &&
           ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written,
                       /*lpOverlapped=*/nullptr) &&
           written == text.size();
}

std::string ReadText(const std::wstring& path) {
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                    /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, /*hTemplateFile=*/nullptr));
    std::string text;
    char buffer[4096];
    DWORD count = 0;
    while (file.valid() &&
           ::ReadFile(file.get(), buffer, sizeof(buffer), &count, /*lpOverlapped=*/nullptr) &&
           count > 0) {
        text.append(buffer, count);
    }
    return text;
}

// The one server process there is now, or 0 when there is none or more than one.
DWORD OnlyServer() {
    const std::vector<DWORD> servers = ServerProcesses();
    return servers.size() == 1 ? servers.front() : 0;
}

// What the probe's "parent" verb writes when the given server process started it.
std::wstring ParentLine(DWORD serverPid) { return L"parent " + std::to_wstring(serverPid) + L"\n"; }

// ---- calls on the runner, bound early ---------------------------------------------------------

ComPtr<_morvaneRunner> CreateRunner() {
    ComPtr<_morvaneRunner> runner;
    const HRESULT hr =
        ::CoCreateInstance(CLSID_morvaneRunner, /*pUnkOuter=*/nullptr, CLSCTX_LOCAL_SERVER,
                           IID__morvaneRunner, reinterpret_cast<void**>(runner.receive()));
    if (FAILED(hr)) std::printf("note CoCreateInstance(morvaneRunner): %s\n", Hex(hr).c_str());
    return runner;
}

// The test's own runner, made while no server process runs, so that it starts the test's one
// server and keeps it for the whole test (under Wine, clients that find no server running each
// start one of their own); `serverPid` is that server. Null, with the check failed, when not
// exactly one server process serves it.
ComPtr<_morvaneRunner> OwnServersRunner(Checks& checks, DWORD& serverPid) {
    checks.Check(WaitForNoServer(15000) >= 0, "no server process runs before the test");
    ComPtr<_morvaneRunner> runner = CreateRunner();
    serverPid = OnlyServer();
    if (!checks.Check(runner && serverPid != 0, "one server process runs")) return {};
    return runner;
}

class TextVariant {
public:
    explicit TextVariant(const std::wstring& text) {
        value_.get()->vt = VT_BSTR;
        value_.get()->bstrVal = Bstr(text).Detach();
    }
    VARIANT& get() { return *value_.get(); }

private:
    Variant value_;
};

struct RunResult {
    HRESULT status = E_FAIL;
    std::wstring output;
    long exitCode = -12345;
    bool timedOut = false;
    double seconds = -1;
};

RunResult CallRun(_morvaneRunner& runner, const std::wstring& commandLine, double timeoutSeconds) {
    TextVariant command(commandLine);
    const Bstr encoding(L"ansi");
    ComPtr<_RunResult> result;
    RunResult outcome;
    outcome.status = runner.Run(command.get(), timeoutSeconds, /*WorkingDirectory=*/nullptr,
                                encoding.get(), result.receive());
    if (FAILED(outcome.status) || !result) return outcome;
    Bstr output;
    LONG exitCode = 0;
    VARIANT_BOOL timedOut = VARIANT_FALSE;
    result->get_Output(output.receive());
    result->get_ExitCode(&exitCode);
    result->get_TimedOut(&timedOut);
    result->get_Seconds(&outcome.seconds);
    outcome.output = output.view();
    outcome.exitCode = exitCode;
    outcome.timedOut = timedOut != VARIANT_FALSE;
    return outcome;
}

ComPtr<_RunnerProcess> CallStart(_morvaneRunner& runner, const std::wstring& commandLine,
                                 HRESULT& status) {
    TextVariant command(commandLine);
    const Bstr encoding(L"ansi");
    ComPtr<_RunnerProcess> process;
    status = runner.Start(command.get(), /*WorkingDirectory=*/nullptr, encoding.get(),
                          process.receive());
    return process;
}

std::wstring OutputOf(_RunnerProcess& process) {
    Bstr output;
    process.get_Output(output.receive());
    return std::wstring(output.view());
}

bool WaitOn(_RunnerProcess& process, double seconds, HRESULT& status) {
    VARIANT_BOOL ended = VARIANT_FALSE;
    status = process.Wait(seconds, &ended);
    return ended != VARIANT_FALSE;
}

long ExitCodeOf(_RunnerProcess& process) {
    LONG code = -12345;
    return SUCCEEDED(process.get_ExitCode(&code)) ? code : -12345;
}

// Whether the process has ended (or is gone) within the limit.
bool ProcessEnds(DWORD id, DWORD limitMs) {
    UniqueHandle process(::OpenProcess(SYNCHRONIZE, /*bInheritHandle=*/FALSE, id));
    return !process.valid() || ::WaitForSingleObject(process.get(), limitMs) == WAIT_OBJECT_0;
}

// ---- the rows: each call returns when its own program ends --------------------------------------

enum class Action {
    Run,         // Run of a program of programMs, with TimeoutSeconds `limit` (0: none)
    StartWait,   // Start of a program of programMs, then Wait(limit)
    Poll,        // a short Run every `limit` seconds, for programMs
    RunCmdWait,  // the first class's RunCmd waiting for a program of programMs
};

struct Actor {
    Action action;
    DWORD delayMs;    // after the go, before its first call
    DWORD programMs;  // how long its program runs (Poll: how long it goes on calling)
    double limit;

    // The time its call must take: its own program's, or its own timeout's (Poll: none).
    double OwnSeconds() const {
        if (action == Action::Poll) return 0;
        const double program = programMs / 1000.0;
        return action == Action::Run && limit > 0 && limit < program ? limit : program;
    }
    bool TimesOut() const { return action == Action::Run && limit > 0 && limit * 1000 < programMs; }
};

struct Row {
    const char* what;
    std::vector<Actor> actors;  // client A first; each in a process of its own
};

// The cases where each first call used to come back only when the later, longer one had (9-10 s
// late, when every call waited on the server's one thread), the timeout under a stream of other
// calls, and a runner call beside the first class's waiting RunCmd.
std::vector<Row> Rows() {
    std::vector<Row> rows = {
        {"a 3 s Run; 1 s later another client's 12 s Run",
         {{Action::Run, 0, 3000, 0}, {Action::Run, 1000, 12000, 0}}},
        {"a 30 s Run with TimeoutSeconds 2; 0.5 s later another client's 12 s Run",
         {{Action::Run, 0, 30000, 2}, {Action::Run, 500, 12000, 0}}},
        {"Start of a 3 s program, then Wait(60); 1 s later another client's 12 s Run",
         {{Action::StartWait, 0, 3000, 60}, {Action::Run, 1000, 12000, 0}}},
        {"a 30 s Run with TimeoutSeconds 2; another client calls every 0.3 s meanwhile",
         {{Action::Run, 0, 30000, 2}, {Action::Poll, 200, 3000, 0.3}}},
        // The first class keeps its single thread, whose waiting RunCmd holds up only that
        // class's calls.
        {"the first class's RunCmd waiting for a 6 s program; 1 s later another client's 1 s Run",
         {{Action::RunCmdWait, 0, 6000, 0}, {Action::Run, 1000, 1000, 0}}},
        {"six clients, programs of 1 to 6 s, started shortest first 0.4 s apart", {}},
    };
    for (DWORD i = 0; i < 6; ++i)
        rows.back().actors.push_back({Action::Run, 400 * i, 1000 * (i + 1), 0});
    return rows;
}

// The fault these rows catch returns a call 9-10 s late: it waits for a later 12 s call. A bound
// of the call's own time + 2 s, counted from the call's start, leaves room for launching the
// program under Wine (a console host each, 0.1-0.3 s; more with six launching at once on two
// CPUs) and for a loaded machine, and stays far below that lateness. The lower bound is the
// program's own time (less the system timer's granularity): nothing may come back early.
constexpr double kMargin = 2.0;
constexpr double kEarly = 0.1;

const char* ActionName(Action action) {
    switch (action) {
        case Action::Run:
            return "Run";
        case Action::StartWait:
            return "Start + Wait";
        case Action::Poll:
            return "calls every 0.3 s";
        case Action::RunCmdWait:
            return "RunCmd (waiting)";
    }
    return "";
}

// What one actor reports back to the conductor through its result file.
struct ActorReport {
    LONGLONG start = 0;   // its first call's start, on the shared clock
    LONGLONG end = 0;     // its last call's return
    double seconds = -1;  // Run: the result's Seconds; Poll: its slowest call
    int timedOut = 0;     // Run: TimedOut; StartWait: Wait came back False
    int outputRight = 0;  // every output was exactly what the program wrote (naming our server)
    int calls = 0;
    long status = E_FAIL;  // the first failing status, or S_OK

    std::string Line() const {
        char text[200];
        std::snprintf(text, sizeof(text), "%lld %lld %.6f %d %d %d %ld\n", start, end, seconds,
                      timedOut, outputRight, calls, status);
        return text;
    }
    static bool Parse(const std::string& line, ActorReport& report) {
        return std::sscanf(line.c_str(), "%lld %lld %lf %d %d %d %ld", &report.start, &report.end,
                           &report.seconds, &report.timedOut, &report.outputRight, &report.calls,
                           &report.status) == 7;
    }
};

std::wstring ProgramOf(DWORD milliseconds) {
    return Probe(L"parent sleep " + std::to_wstring(milliseconds));
}

ActorReport PerformRun(_morvaneRunner& runner, const Actor& actor, DWORD serverPid) {
    ActorReport report;
    report.start = Now();
    const RunResult result = CallRun(runner, ProgramOf(actor.programMs), actor.limit);
    report.end = Now();
    report.calls = 1;
    report.status = result.status;
    report.seconds = result.seconds;
    report.timedOut = result.timedOut;
    const long exitCode = actor.TimesOut() ? kEndedExitCode : 0;
    report.outputRight = result.output == ParentLine(serverPid) && result.exitCode == exitCode;
    return report;
}

ActorReport PerformStartWait(_morvaneRunner& runner, const Actor& actor, DWORD serverPid) {
    ActorReport report;
    report.start = Now();
    HRESULT status = S_OK;
    const ComPtr<_RunnerProcess> process = CallStart(runner, ProgramOf(actor.programMs), status);
    bool ended = false;
    if (process) ended = WaitOn(*process.get(), actor.limit, status);
    report.end = Now();
    report.calls = 2;
    report.status = status;
    report.timedOut = !ended;
    report.outputRight = process && OutputOf(*process.get()) == ParentLine(serverPid) &&
                         ExitCodeOf(*process.get()) == 0;
    return report;
}

ActorReport PerformRunCmd(_morvaneCom& first, const Actor& actor) {
    ActorReport report;
    report.start = Now();
    const reliability::BoolResult result = reliability::RunCmd(
        first, reliability::ProbeGui(L"sleep " + std::to_wstring(actor.programMs)), SW_HIDE,
        /*wait=*/true);
    report.end = Now();
    report.calls = 1;
    report.status = result.hr;
    report.outputRight = result.value == VARIANT_TRUE;
    return report;
}

ActorReport PerformPoll(_morvaneRunner& runner, const Actor& actor, DWORD serverPid) {
    ActorReport report;
    report.status = S_OK;
    report.outputRight = 1;
    report.seconds = 0;
    const DWORD period = static_cast<DWORD>(actor.limit * 1000);
    report.start = Now();
    while (SecondsBetween(report.start, Now()) * 1000 < actor.programMs) {
        const LONGLONG begun = Now();
        const RunResult result = CallRun(runner, Probe(L"parent"), 0);
        const double took = SecondsBetween(begun, Now());
        ++report.calls;
        report.seconds = std::max(report.seconds, took);
        if (FAILED(result.status) && SUCCEEDED(report.status)) report.status = result.status;
        if (result.output != ParentLine(serverPid) || result.exitCode != 0) report.outputRight = 0;
        const DWORD tookMs = static_cast<DWORD>(took * 1000);
        if (tookMs < period) ::Sleep(period - tookMs);
    }
    report.end = Now();
    return report;
}

std::wstring ActorArguments(const Actor& actor, DWORD serverPid, const std::wstring& ready,
                            const std::wstring& go, const std::wstring& resultFile) {
    return L"actor " + std::to_wstring(static_cast<int>(actor.action)) + L" " +
           std::to_wstring(actor.delayMs) + L" " + std::to_wstring(actor.programMs) + L" " +
           std::to_wstring(static_cast<int>(actor.limit * 1000)) + L" " +
           std::to_wstring(serverPid) + L" " + ready + L" " + go + L" \"" + resultFile + L"\"";
}

// actor ACTION DELAY_MS PROGRAM_MS LIMIT_MS SERVER_PID READY GO RESULT_FILE
int ActorMain(int argc, wchar_t** argv) {
    if (argc < 10) return 2;
    Actor actor{static_cast<Action>(std::wcstol(argv[2], nullptr, 10)),
                std::wcstoul(argv[3], nullptr, 10), std::wcstoul(argv[4], nullptr, 10),
                std::wcstol(argv[5], nullptr, 10) / 1000.0};
    const DWORD serverPid = std::wcstoul(argv[6], nullptr, 10);
    ComApartment apartment;
    const ComPtr<_morvaneRunner> runner = CreateRunner();
    ComPtr<_morvaneCom> first;
    if (actor.action == Action::RunCmdWait) first = reliability::CreateServer();
    const UniqueHandle ready = OpenNamedSemaphore(argv[7]);
    const UniqueHandle go = OpenNamedEvent(argv[8]);
    if (!runner || (actor.action == Action::RunCmdWait && !first) || !ready.valid() || !go.valid())
        return 3;
    Bstr path;
    runner->get_EnginePath(path.receive());  // one warm call: the first one sets up the channel
    ::ReleaseSemaphore(ready.get(), /*lReleaseCount=*/1, /*lpPreviousCount=*/nullptr);
    if (::WaitForSingleObject(go.get(), kReadyLimitMs) != WAIT_OBJECT_0) return 4;
    ::Sleep(actor.delayMs);
    ActorReport report;
    switch (actor.action) {
        case Action::Run:
            report = PerformRun(*runner.get(), actor, serverPid);
            break;
        case Action::StartWait:
            report = PerformStartWait(*runner.get(), actor, serverPid);
            break;
        case Action::Poll:
            report = PerformPoll(*runner.get(), actor, serverPid);
            break;
        case Action::RunCmdWait:
            report = PerformRunCmd(*first.get(), actor);
            break;
    }
    return WriteText(argv[9], report.Line()) ? 0 : 5;
}

std::string ClientName(size_t index) {
    return std::string("client ") + static_cast<char>('A' + index);
}

// One actor's outcome against its own program's time.
void CheckActor(Checks& checks, const std::string& who, const Actor& actor,
                const ActorReport& report) {
    const double took = SecondsBetween(report.start, report.end);
    const double own = actor.OwnSeconds();
    checks.Status(report.status, S_OK, who + ": its calls succeed");
    checks.Check(report.outputRight != 0,
                 who + (actor.action == Action::RunCmdWait
                            ? ": RunCmd returns True"
                            : ": every output and exit code is its own program's, started by "
                              "this test's one server process"));
    if (actor.action == Action::Poll) {
        checks.Check(report.calls >= 5 && report.seconds <= kMargin,
                     who + ": " + std::to_string(report.calls) + " calls in " + Fixed(took) +
                         " s, the slowest " + Fixed(report.seconds) + " s");
        return;
    }
    const bool expectTimedOut = actor.action == Action::Run && actor.TimesOut();
    if (actor.action != Action::RunCmdWait) {
        checks.Check(
            report.timedOut == expectTimedOut,
            who + (actor.action == Action::StartWait
                       ? std::string(": Wait returns True")
                       : std::string(": TimedOut is ") + (expectTimedOut ? "True" : "False")));
    }
    checks.Check(took >= own - kEarly && took <= own + kMargin,
                 who + ": " + ActionName(actor.action) + " returned after " + Fixed(took) +
                     " s, its own time " + Fixed(own, 1) + " s (bound " + Fixed(own + kMargin, 1) +
                     " s)");
    if (actor.action == Action::Run) {
        checks.Check(
            report.seconds >= own - kEarly && report.seconds <= own + kMargin,
            who + ": its Seconds is " + Fixed(report.seconds) + ", its own program's time");
    }
}

// The row's premise: another client's call began while each call (but the last to begin) was in
// progress, which is what used to hold the earlier call until the later one returned.
void CheckOverlap(Checks& checks, const std::vector<ActorReport>& reports) {
    LONGLONG lastStart = 0;
    for (const ActorReport& report : reports) lastStart = std::max(lastStart, report.start);
    bool overlapped = true;
    for (size_t i = 0; i < reports.size(); ++i) {
        if (reports[i].start == lastStart) continue;
        bool laterBegan = false;
        for (size_t j = 0; j < reports.size(); ++j) {
            laterBegan = laterBegan || (j != i && reports[j].start > reports[i].start &&
                                        reports[j].start < reports[i].end);
        }
        overlapped = overlapped && laterBegan;
    }
    checks.Check(overlapped, "each call had another client's call begin while it was in progress");
}

void RunRow(Checks& checks, const Row& row, size_t number, DWORD serverPid) {
    Checks::Note("row " + std::to_string(number) + ": " + row.what);
    const std::wstring tag = L"row" + std::to_wstring(number);
    const UniqueHandle ready = NewSemaphore(SharedName(tag + L"-ready"), 16);
    const UniqueHandle go = NewEvent(SharedName(tag + L"-go"));
    std::vector<std::wstring> resultFiles;
    std::vector<UniqueHandle> clients;
    for (size_t i = 0; i < row.actors.size(); ++i) {
        resultFiles.push_back(ScratchDir() + L"concurrency-" +
                              std::to_wstring(::GetCurrentProcessId()) + L"-" + tag + L"-" +
                              std::to_wstring(i) + L".txt");
        ::DeleteFileW(resultFiles.back().c_str());
        clients.push_back(
            StartThisProgram(ActorArguments(row.actors[i], serverPid, SharedName(tag + L"-ready"),
                                       SharedName(tag + L"-go"), resultFiles.back()), /*shareStandardHandles=*/true));
    }
    if (!checks.Check(WaitForReady(ready, static_cast<int>(row.actors.size())),
                      "every client of the row holds its object")) {
        EndStragglers(clients);
        return;
    }
    ::SetEvent(go.get());
    DWORD longest = 0;
    for (const Actor& actor : row.actors)
        longest = std::max(longest, actor.delayMs + actor.programMs);
    const bool ended = WaitForAllProcesses(clients, longest + 30000);
    checks.Check(ended, "every client of the row ends");
    EndStragglers(clients);
    std::vector<ActorReport> reports(row.actors.size());
    for (size_t i = 0; i < row.actors.size(); ++i) {
        const std::string who = ClientName(i);
        const bool reported =
            ExitCodeOf(clients[i]) == 0 && ActorReport::Parse(ReadText(resultFiles[i]), reports[i]);
        ::DeleteFileW(resultFiles[i].c_str());
        if (!checks.Check(reported, who + " made its calls and reported them (exit code " +
                                        std::to_string(ExitCodeOf(clients[i])) + ")")) {
            return;
        }
        CheckActor(checks, who, row.actors[i], reports[i]);
    }
    CheckOverlap(checks, reports);
    checks.Check(OnlyServer() == serverPid, "the same single server process served the row");
}

int RowsMain() {
    Checks checks;
    ComApartment apartment;
    DWORD serverPid = 0;
    const ComPtr<_morvaneRunner> keeper = OwnServersRunner(checks, serverPid);
    if (!keeper) return checks.Finish();
    const std::vector<Row> rows = Rows();
    for (size_t i = 0; i < rows.size(); ++i) RunRow(checks, rows[i], i + 1, serverPid);
    return checks.Finish();
}

// ---- one process object, two clients
// --------------------------------------------------------------

std::string Hexed(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char byte : bytes) {
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 15]);
    }
    return hex;
}

std::string Unhexed(std::wstring_view hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const wchar_t pair[3] = {hex[i], hex[i + 1], 0};
        bytes.push_back(static_cast<char>(std::wcstoul(pair, nullptr, 16)));
    }
    return bytes;
}

// An interface pointer marshalled for another process of this machine, as "Marshaling Details"
// and CoMarshalInterface describe: the stream stays here, so that the marshalled reference can
// be released should the other process never unmarshal it.
struct Marshalled {
    HRESULT status = E_FAIL;
    ComPtr<IStream> stream;
    std::string bytes;
};

Marshalled MarshalForAnotherProcess(IUnknown& object, REFIID iid) {
    Marshalled marshalled;
    marshalled.status = ::CreateStreamOnHGlobal(/*hGlobal=*/nullptr, /*fDeleteOnRelease=*/TRUE,
                                                marshalled.stream.receive());
    if (FAILED(marshalled.status)) return marshalled;
    marshalled.status = ::CoMarshalInterface(marshalled.stream.get(), iid, &object, MSHCTX_LOCAL,
                                             /*pvDestContext=*/nullptr, MSHLFLAGS_NORMAL);
    if (FAILED(marshalled.status)) return marshalled;
    HGLOBAL memory = nullptr;
    marshalled.status = ::GetHGlobalFromStream(marshalled.stream.get(), &memory);
    if (FAILED(marshalled.status)) return marshalled;
    const LARGE_INTEGER zero = {};
    ULARGE_INTEGER size = {};
    marshalled.stream->Seek(zero, STREAM_SEEK_CUR, &size);  // the end of what was written
    const char* data = static_cast<const char*>(::GlobalLock(memory));
    if (data) marshalled.bytes.assign(data, static_cast<size_t>(size.QuadPart));
    ::GlobalUnlock(memory);
    return marshalled;
}

void ReleaseMarshalled(Marshalled& marshalled) {
    const LARGE_INTEGER zero = {};
    marshalled.stream->Seek(zero, STREAM_SEEK_SET, /*plibNewPosition=*/nullptr);
    ::CoReleaseMarshalData(marshalled.stream.get());
}

class GlobalMemory {
public:
    explicit GlobalMemory(const std::string& bytes)
        : memory_(::GlobalAlloc(GMEM_MOVEABLE, bytes.size())) {
        void* data = memory_ ? ::GlobalLock(memory_) : nullptr;
        if (data) {
            std::copy(bytes.begin(), bytes.end(), static_cast<char*>(data));
            ::GlobalUnlock(memory_);
        }
    }
    GlobalMemory(const GlobalMemory&) = delete;
    GlobalMemory& operator=(const GlobalMemory&) = delete;
    ~GlobalMemory() {
        if (memory_) ::GlobalFree(memory_);
    }
    HGLOBAL get() const { return memory_; }
    HGLOBAL Release() { return std::exchange(memory_, nullptr); }

private:
    HGLOBAL memory_;
};

template <typename Interface>
HRESULT UnmarshalFromBytes(const std::string& bytes, REFIID iid, ComPtr<Interface>& object) {
    GlobalMemory memory(bytes);
    if (!memory.get()) return E_OUTOFMEMORY;
    ComPtr<IStream> stream;
    HRESULT hr = ::CreateStreamOnHGlobal(memory.get(), /*fDeleteOnRelease=*/TRUE, stream.receive());
    if (FAILED(hr)) return hr;
    memory.Release();  // the stream owns it now
    return ::CoUnmarshalInterface(stream.get(), iid, reinterpret_cast<void**>(object.receive()));
}

constexpr wchar_t kSharedLine[] = L"shared-ready";
constexpr int kHolderUnmarshalFailed = 10;

// The program of the shared object: a grandchild that writes its id, then a line of its own,
// both sleeping a minute.
std::wstring SharedProgram() {
    return Probe(L"spawn \"\\\"" + Fixture(L"probe.exe") +
                 L"\\\" pid sleep 60000\" sleep 300 out " + kSharedLine + L" sleep 60000");
}

std::vector<DWORD> PidLines(std::wstring_view output) {
    std::vector<DWORD> ids;
    for (size_t at = output.find(L"pid "); at != std::wstring_view::npos;
         at = output.find(L"pid ", at + 4)) {
        ids.push_back(std::wcstoul(std::wstring(output.substr(at + 4, 12)).c_str(), nullptr, 10));
    }
    return ids;
}

// holder HEX EVENT: client B. Unmarshals the process object, reads its Output until the
// program's line (and the grandchild's id) is there, waits until client A is about to Wait,
// then ends the tree with Terminate. Wine 8 unmarshals a proxy that another client marshalled
// (68 bytes of standard marshalling data here), as Windows does.
int HolderMain(int argc, wchar_t** argv) {
    if (argc < 4) return 2;
    Checks checks;
    ComApartment apartment;
    ComPtr<_RunnerProcess> process;
    const HRESULT hr = UnmarshalFromBytes(Unhexed(argv[2]), IID__RunnerProcess, process);
    if (!checks.Status(hr, S_OK, "client B: CoUnmarshalInterface of client A's process object"))
        return kHolderUnmarshalFailed;
    const UniqueHandle waiting = OpenNamedEvent(argv[3]);
    std::wstring output;
    for (int attempt = 0; attempt < 200; ++attempt) {
        output = OutputOf(*process.get());
        if (output.find(kSharedLine) != std::wstring::npos && !PidLines(output).empty()) break;
        ::Sleep(100);
    }
    checks.Check(output.find(kSharedLine) != std::wstring::npos && !PidLines(output).empty(),
                 "client B: Output shows the program's line and its grandchild's id while it runs");
    checks.Check(waiting.valid() && ::WaitForSingleObject(waiting.get(), 30000) == WAIT_OBJECT_0,
                 "client B: client A is about to Wait");
    ::Sleep(500);  // well inside A's Wait
    checks.Status(process->Terminate(), S_OK, "client B: Terminate while client A waits");
    VARIANT_BOOL running = VARIANT_TRUE;
    process->get_Running(&running);
    checks.Check(running == VARIANT_FALSE, "client B: the program no longer runs");
    return checks.FinishQuietly("client B");
}

int SharedProcessMain() {
    Checks checks;
    ComApartment apartment;
    DWORD serverPid = 0;
    const ComPtr<_morvaneRunner> runner = OwnServersRunner(checks, serverPid);
    if (!runner) return checks.Finish();
    HRESULT status = S_OK;
    const ComPtr<_RunnerProcess> process = CallStart(*runner.get(), SharedProgram(), status);
    if (!checks.Status(status, S_OK, "client A: Start of a program that sleeps a minute"))
        return checks.Finish();
    LONG programId = 0;
    process->get_ProcessId(&programId);

    Marshalled marshalled = MarshalForAnotherProcess(*process.get(), IID__RunnerProcess);
    if (!checks.Status(marshalled.status, S_OK,
                       "client A: CoMarshalInterface (MSHCTX_LOCAL, MSHLFLAGS_NORMAL)")) {
        return checks.Finish();
    }
    Checks::Note("the marshalled process object takes " + std::to_string(marshalled.bytes.size()) +
                 " bytes");
    const std::wstring waitingName = SharedName(L"waiting");
    const UniqueHandle waiting = NewEvent(waitingName);
    const std::string hex = Hexed(marshalled.bytes);
    UniqueHandle holder =
        StartThisProgram(L"holder " + std::wstring(hex.begin(), hex.end()) + L" " + waitingName, /*shareStandardHandles=*/true);
    checks.Check(holder.valid(), "client B's process starts");

    ::SetEvent(waiting.get());
    const LONGLONG begun = Now();
    bool ended = WaitOn(*process.get(), 60, status);
    const double waited = SecondsBetween(begun, Now());
    // B's Terminate comes 0.5 s into the Wait: a Wait that returned before it did not wait for
    // the other client's call, and one that returned near 60 s did not see it.
    checks.Check(status == S_OK && ended && waited >= 0.4 && waited <= 15,
                 "client A: Wait(60) returns True " + Fixed(waited) +
                     " s in, once client B's Terminate has ended the tree");
    std::vector<UniqueHandle> b;
    b.push_back(std::move(holder));
    const bool holderEnded = WaitForAllProcesses(b, 30000);
    EndStragglers(b);
    const DWORD holderCode = ExitCodeOf(b.front());
    if (holderCode == kHolderUnmarshalFailed) ReleaseMarshalled(marshalled);
    checks.Check(holderEnded && holderCode == 0,
                 "client B returns from every call and exits 0 (exit code " +
                     std::to_string(holderCode) + ")");
    const std::vector<DWORD> grandchildren = PidLines(OutputOf(*process.get()));
    checks.Equal(ExitCodeOf(*process.get()), kEndedExitCode,
                 "client A sees the exit code of an ended program");
    checks.Check(ProcessEnds(static_cast<DWORD>(programId), 10000) && grandchildren.size() == 1 &&
                     ProcessEnds(grandchildren.front(), 10000),
                 "the tree is gone: the program and its grandchild have ended");
    checks.Check(OnlyServer() == serverPid, "one server process served both clients");
    return checks.Finish();
}

// ---- load: eight clients at once
// -----------------------------------------------------------------

constexpr int kLoadClients = 8;
constexpr int kLoadCalls = 50;
constexpr int kWarmUpCalls = 10;
constexpr DWORD kLoadLimitMs = 150000;  // one round, on a slow two-CPU machine
// Long enough for the program to have written its token under load (eight launches at once on
// two CPUs), so that a timed-out run's output is exact too.
constexpr double kLoadTimeoutSeconds = 2;
constexpr size_t kOnceMadeEvents = 1;
// The server's threads and handles may take a moment to go once the last client has: under Wine
// the RPC threads of the clients' connections end when the connections do (5-6 s here), the
// programs' reader threads after their pipes' end. Windows' RPC runtime keeps a pool of threads
// whose idle ones it ends in its own time: there the settle may need longer (not seen here).
constexpr DWORD kSettleMs = 20000;
// The linger (2 s), the revoke's grace (0.5 s) and the process's end.
constexpr DWORD kServerEndMs = 10000;

enum class LoadKind { Run, StartWait, Timeout };

LoadKind KindOf(int call) {
    if (call % 25 == 12) return LoadKind::Timeout;   // 2 per client
    if (call % 10 == 9) return LoadKind::StartWait;  // 5 per client
    return LoadKind::Run;
}

std::wstring TokenOf(int client, int call) {
    return L"w" + std::to_wstring(client) + L"c" + std::to_wstring(call) + L".";
}

long CodeOf(int client, int call) { return (client * kLoadCalls + call) % 200; }

// The command line of each call of the mix: its own token, so that its log entry is its own.
std::wstring LoadCommand(int client, int call) {
    const std::wstring token = TokenOf(client, call);
    const std::wstring code = std::to_wstring(CodeOf(client, call));
    switch (KindOf(call)) {
        case LoadKind::Run:
            return Probe(L"out " + token + L" exit " + code);
        case LoadKind::StartWait:
            return Probe(L"out " + token + L" sleep 200 exit " + code);
        case LoadKind::Timeout:
            return Probe(L"out " + token + L" sleep 20000");
    }
    return L"";
}

// One call of the mix; true when its result is exactly what its program did.
// What a result of the mix showed, for a failure's note.
std::string ResultText(HRESULT status, const std::wstring& output, long exitCode, bool timedOut) {
    return "status " + Hex(status) + ", output [" + clients::Shown(output) + "], exit code " +
           std::to_string(exitCode) + ", TimedOut " + (timedOut ? "True" : "False");
}

// One call of the mix; empty when its result is exactly what its program did, else what it was.
std::string LoadCall(_morvaneRunner& runner, int client, int call) {
    const std::wstring token = TokenOf(client, call);
    const long code = CodeOf(client, call);
    const std::wstring command = LoadCommand(client, call);
    switch (KindOf(call)) {
        case LoadKind::Run: {
            const RunResult r = CallRun(runner, command, 0);
            const bool exact =
                r.status == S_OK && r.output == token && r.exitCode == code && !r.timedOut;
            return exact ? "" : ResultText(r.status, r.output, r.exitCode, r.timedOut);
        }
        case LoadKind::StartWait: {
            HRESULT status = S_OK;
            const ComPtr<_RunnerProcess> process = CallStart(runner, command, status);
            const bool ended = process && WaitOn(*process.get(), 30, status);
            const std::wstring output = process ? OutputOf(*process.get()) : L"";
            const long exitCode = process ? ExitCodeOf(*process.get()) : -12345;
            const bool exact = ended && status == S_OK && output == token && exitCode == code;
            return exact ? "" : ResultText(status, output, exitCode, !ended);
        }
        case LoadKind::Timeout: {
            const LONGLONG begun = Now();
            const RunResult r = CallRun(runner, command, kLoadTimeoutSeconds);
            const double took = SecondsBetween(begun, Now());
            const bool exact = r.status == S_OK && r.output == token && r.timedOut &&
                               r.exitCode == kEndedExitCode &&
                               took <= kLoadTimeoutSeconds + kMargin;
            return exact ? ""
                         : ResultText(r.status, r.output, r.exitCode, r.timedOut) + " after " +
                               Fixed(took) + " s";
        }
    }
    return "an unknown kind of call";
}

// What the log holds after the mark: each call's command entry, once, and one end entry per call,
// counted by kind (the end entries carry no command), none torn by another thread's entry.
struct LoadLog {
    size_t commands = 0;  // entries naming a call's own command line
    size_t repeated = 0;  // a command entry seen more than once
    size_t runEnds = 0;
    size_t startEnds = 0;
    size_t timedOutEnds = 0;
    size_t others = 0;
    size_t malformed = 0;
};

LoadLog ReadLoadLog(uint64_t mark) {
    std::set<std::string> expected;
    for (int client = 0; client < kLoadClients; ++client) {
        for (int call = 0; call < kLoadCalls; ++call) {
            const char* method = KindOf(call) == LoadKind::StartWait ? "[Start]" : "[Run]";
            expected.insert(std::string(method) +
                            " strCmd = " + reliability::Ansi(LoadCommand(client, call)));
        }
    }
    const std::string sameServerCall = "[Run] strCmd = " + reliability::Ansi(Probe(L"parent"));
    const reliability::ParsedLog log = reliability::ParseLog(reliability::ReadLogFrom(mark));
    LoadLog tally;
    tally.malformed = log.malformed;
    std::set<std::string> seen;
    const auto startsWith = [](const std::string& text, const char* head) {
        return text.rfind(head, 0) == 0;
    };
    for (const reliability::Entry& entry : log.entries) {
        if (!reliability::LooksLikeStamp(entry.stamp)) ++tally.malformed;
        const std::string& message = entry.message;
        if (expected.count(message) != 0) {
            ++tally.commands;
            if (!seen.insert(message).second) ++tally.repeated;
        } else if (message == sameServerCall) {
            // each client's last call, the same command line for all
        } else if (startsWith(message, "[Run] ExitCode=")) {
            ++tally.runEnds;
            if (message.find(", TimedOut=True, Terminated=True,") != std::string::npos)
                ++tally.timedOutEnds;
        } else if (startsWith(message, "[Start] ExitCode=")) {
            ++tally.startEnds;
        } else {
            ++tally.others;
        }
    }
    return tally;
}

void CheckLoadLog(Checks& checks, uint64_t mark) {
    const LoadLog log = ReadLoadLog(mark);
    const size_t calls = kLoadClients * kLoadCalls;
    size_t starts = 0;
    size_t timeouts = 0;
    for (int call = 0; call < kLoadCalls; ++call) {
        starts += KindOf(call) == LoadKind::StartWait;
        timeouts += KindOf(call) == LoadKind::Timeout;
    }
    starts *= kLoadClients;
    timeouts *= kLoadClients;
    checks.Check(log.commands == calls && log.repeated == 0,
                 "the log holds each call's command line once (" + std::to_string(log.commands) +
                     " of " + std::to_string(calls) + ")");
    // Every Run's end, the clients' last calls (one each) among them.
    checks.Check(log.runEnds == calls - starts + kLoadClients && log.startEnds == starts &&
                     log.timedOutEnds == timeouts,
                 "and one end entry per call: " + std::to_string(log.runEnds) + " of Run (" +
                     std::to_string(log.timedOutEnds) + " timed out), " +
                     std::to_string(log.startEnds) + " of Start");
    checks.Check(log.others == 0 && log.malformed == 0,
                 "no other entry, none torn (" + std::to_string(log.others) + " others, " +
                     std::to_string(log.malformed) + " malformed)");
}

// load-worker N SERVER_PID CALLS READY GATE
int LoadWorkerMain(int argc, wchar_t** argv) {
    if (argc < 7) return 2;
    const int client = static_cast<int>(std::wcstol(argv[2], nullptr, 10));
    const DWORD serverPid = std::wcstoul(argv[3], nullptr, 10);
    const int calls = static_cast<int>(std::wcstol(argv[4], nullptr, 10));
    ComApartment apartment;
    const ComPtr<_morvaneRunner> runner = CreateRunner();
    const UniqueHandle ready = OpenNamedSemaphore(argv[5]);
    const UniqueHandle gate = OpenNamedEvent(argv[6]);
    if (!runner || !ready.valid() || !gate.valid()) return 3;
    ::ReleaseSemaphore(ready.get(), /*lReleaseCount=*/1, /*lpPreviousCount=*/nullptr);
    if (::WaitForSingleObject(gate.get(), kReadyLimitMs) != WAIT_OBJECT_0) return 4;
    const ULONGLONG start = ::GetTickCount64();
    int wrong = 0;
    for (int call = 0; call < calls; ++call) {
        const std::string wrongResult = LoadCall(*runner.get(), client, call);
        if (!wrongResult.empty() && ++wrong <= 3) {
            std::printf("note client %d: call %d (kind %d) did not give its program's result: %s\n",
                        client, call, static_cast<int>(KindOf(call)), wrongResult.c_str());
        }
    }
    const bool sameServer =
        CallRun(*runner.get(), Probe(L"parent"), 0).output == ParentLine(serverPid);
    std::printf("note client %d: %d calls in %llu ms, %d not exact%s\n", client, calls,
                ::GetTickCount64() - start, wrong, sameServer ? "" : ", served by another server");
    std::fflush(stdout);
    return wrong == 0 && sameServer ? 0 : 1;
}

// The server's threads and handles, seen from outside: under Wine GetProcessHandleCount of
// another process answers 0, and the process list's handle count is the size of the handle
// table, so the handles are counted one by one (reliability_support's HandlesHeldBy).
struct ServerCounts {
    unsigned long threads = 0;
    size_t handles = 0;
    std::vector<reliability::HeldHandle> held;
};

ServerCounts CountsOf(DWORD pid) {
    const reliability::ProcessFigures figures = reliability::FiguresOf(pid);
    ServerCounts counts;
    counts.threads = figures.threads;
    counts.held = reliability::HandlesHeldBy(pid, figures.handles);
    counts.handles = counts.held.size();
    return counts;
}

// Polls until neither count is above where it began; the last counts seen.
ServerCounts SettledCounts(DWORD pid, const ServerCounts& first, ULONGLONG& waitedMs) {
    const ULONGLONG start = ::GetTickCount64();
    ServerCounts now = CountsOf(pid);
    while ((now.threads > first.threads || now.handles > first.handles) &&
           ::GetTickCount64() - start < kSettleMs) {
        ::Sleep(250);
        now = CountsOf(pid);
    }
    waitedMs = ::GetTickCount64() - start;
    return now;
}

// Every kind of call once, so that what the server makes on first use (the apartment's first
// RPC threads, the log's writer, the type information) is there before anything is counted.
void WarmUp(_morvaneRunner& runner) {
    for (int call : {0, 9, 12}) LoadCall(runner, 99, call);
    ::Sleep(500);
}

// One round: 8 client processes at once, each making `calls` calls of the mix.
struct Round {
    bool ended = false;
    int exact = 0;  // clients whose every result was exact
    ULONGLONG took = 0;
    std::set<DWORD> servers;  // every server process seen meanwhile
    unsigned long mostThreads = 0;
};

Round RunClients(DWORD serverPid, int calls, const std::wstring& tag, bool& allReady) {
    const std::wstring readyName = SharedName(tag + L"-ready");
    const std::wstring gateName = SharedName(tag + L"-gate");
    const UniqueHandle ready = NewSemaphore(readyName, kLoadClients);
    const UniqueHandle gate = NewEvent(gateName);
    std::vector<UniqueHandle> clients;
    for (int client = 0; client < kLoadClients; ++client) {
        clients.push_back(StartThisProgram(L"load-worker " + std::to_wstring(client) + L" " +
                                      std::to_wstring(serverPid) + L" " + std::to_wstring(calls) +
                                      L" " + readyName + L" " + gateName, /*shareStandardHandles=*/true));
    }
    Round round;
    allReady = WaitForReady(ready, kLoadClients);
    if (!allReady) {
        EndStragglers(clients);
        return round;
    }
    const ULONGLONG start = ::GetTickCount64();
    ::SetEvent(gate.get());
    std::vector<HANDLE> waitable;
    for (const UniqueHandle& client : clients) waitable.push_back(client.get());
    while (!round.ended && ::GetTickCount64() - start < kLoadLimitMs) {
        for (const DWORD pid : ServerProcesses()) round.servers.insert(pid);
        round.mostThreads = std::max(round.mostThreads, reliability::FiguresOf(serverPid).threads);
        round.ended = ::WaitForMultipleObjects(static_cast<DWORD>(waitable.size()), waitable.data(),
                                               /*bWaitAll=*/TRUE,
                                               /*dwMilliseconds=*/200) != WAIT_TIMEOUT;
    }
    round.took = ::GetTickCount64() - start;
    EndStragglers(clients);
    for (const UniqueHandle& client : clients) round.exact += ExitCodeOf(client) == 0;
    return round;
}

// The handles in `after` that `before` did not hold (by value and type), counted by type.
std::map<std::string, size_t> NewHandles(const ServerCounts& before, const ServerCounts& after) {
    std::map<std::string, size_t> added;
    for (const reliability::HeldHandle& handle : after.held) {
        const bool known = std::any_of(
            before.held.begin(), before.held.end(), [&](const reliability::HeldHandle& old) {
                return old.value == handle.value && old.type == handle.type;
            });
        if (!known) ++added[handle.type];
    }
    return added;
}

std::string CountsText(const ServerCounts& counts) {
    return std::to_string(counts.threads) + " threads, " + std::to_string(counts.handles) +
           " handles";
}

int LoadMain() {
    Checks checks;
    ComApartment apartment;
    DWORD serverPid = 0;
    ComPtr<_morvaneRunner> keeper = OwnServersRunner(checks, serverPid);
    if (!keeper) return checks.Finish();
    WarmUp(*keeper.get());

    // A first round makes what the server makes once under concurrency, so that the first
    // count already holds it: a lock's wait event, made the first time two threads meet there
    // (the thread library's mutexes make theirs so), and the log's and the job's first uses.
    const ServerCounts idle = CountsOf(serverPid);
    bool ready = false;
    const Round warm = RunClients(serverPid, kWarmUpCalls, L"warm", ready);
    if (!checks.Check(ready && warm.ended && warm.exact == kLoadClients,
                      "a first round of 8 clients x " + std::to_string(kWarmUpCalls) +
                          " calls, every result exact")) {
        return checks.Finish();
    }
    ULONGLONG settled = 0;
    SettledCounts(serverPid, idle, settled);  // its RPC threads end with its connections
    const ServerCounts first = CountsOf(serverPid);
    Checks::Note("the server before the measured round: " + CountsText(first) + " (" +
                 CountsText(idle) + " before the first round)");

    const uint64_t logMark = reliability::LogSize();
    const Round load = RunClients(serverPid, kLoadCalls, L"load", ready);
    if (!checks.Check(ready, "all 8 clients hold an object")) return checks.Finish();
    if (!checks.Check(load.ended,
                      "every client ends within " + std::to_string(kLoadLimitMs / 1000) + " s")) {
        Checks::Note("the server no longer answers every call; its threads now: " +
                     std::to_string(reliability::FiguresOf(serverPid).threads));
        return checks.Finish();
    }
    checks.Equal(load.exact, kLoadClients,
                 "clients whose every result was exact (output, exit code, TimedOut)");
    Checks::Note(std::to_string(kLoadClients * kLoadCalls) + " calls from " +
                 std::to_string(kLoadClients) + " clients took " + std::to_string(load.took) +
                 " ms; the server ran up to " + std::to_string(load.mostThreads) + " threads");
    checks.Check(
        load.servers.size() == 1 && *load.servers.begin() == serverPid,
        "one server process served every call (" + std::to_string(load.servers.size()) + " seen)");
    CheckLoadLog(checks, logMark);

    const ServerCounts after = SettledCounts(serverPid, first, settled);
    Checks::Note("the server after it (" + std::to_string(settled) +
                 " ms later): " + CountsText(after) +
                 "; new handles: " + reliability::ExtraHandles(first.held, after.held));
    checks.Check(after.threads <= first.threads,
                 "the server's threads are back to their first count");
    // A lock's wait event is made the first time two threads meet at it and lasts as long as
    // the lock (the thread library's mutexes make theirs so): over six rounds of 400 calls here,
    // one appeared in the first round, one more in a later round in some runs, never a third.
    // One such event is allowed; a handle of any other type, or more than that, fails.
    const std::map<std::string, size_t> added = NewHandles(first, after);
    const size_t addedEvents = added.count("Event") ? added.at("Event") : 0;
    checks.Check(after.handles <= first.handles + addedEvents && addedEvents <= kOnceMadeEvents,
                 "the server's handles are back to their first count (one lock's wait event "
                 "aside)");

    keeper = ComPtr<_morvaneRunner>();
    const long gone = WaitForNoServer(kServerEndMs);
    checks.Check(gone >= 0,
                 "the server is gone after its linger (" + std::to_string(gone) + " ms)");
    return checks.Finish();
}

// ---- many programs at once on one server ----------------------------------------------------

constexpr size_t kManyPrograms = 1000;
constexpr size_t kWarmUpPrograms = 20;
constexpr int kBlockedWaits = 200;
constexpr double kLineSeconds = 60;
constexpr DWORD kOtherClientLimitMs = 120000;
// Beyond this, a Run of another client counts as held back by the calls that block.
constexpr double kServedWithinSeconds = 1;
constexpr double kServedWhileManySeconds = 30;

ComPtr<_morvaneRunner2> NewerInterfaceOf(_morvaneRunner& runner) {
    ComPtr<_morvaneRunner2> newer;
    runner.QueryInterface(IID__morvaneRunner2, reinterpret_cast<void**>(newer.receive()));
    return newer;
}

// A server of the test's own, its runner warmed up and asked for its newer interface; false
// (with the failure checked) when either is missing.
bool OwnServersWarmNewerRunner(Checks& checks, DWORD& serverPid, ComPtr<_morvaneRunner>& keeper,
                               ComPtr<_morvaneRunner2>& runner) {
    keeper = OwnServersRunner(checks, serverPid);
    if (!keeper) return false;
    runner = NewerInterfaceOf(*keeper.get());
    if (!checks.Check(static_cast<bool>(runner), "the runner answers its newer interface")) {
        return false;
    }
    WarmUp(*keeper.get());
    return true;
}

// A program with its input on a pipe (the newer Start), or null with the status.
ComPtr<_RunnerProcess2> StartWithInput(_morvaneRunner2& runner, const std::wstring& commandLine,
                                       HRESULT& status) {
    TextVariant command(commandLine);
    const Bstr encoding(L"ansi");
    Variant none;
    none.get()->vt = VT_ERROR;
    none.get()->scode = DISP_E_PARAMNOTFOUND;
    ComPtr<_RunnerProcess2> process;
    status = runner.Start(command.get(), /*WorkingDirectory=*/nullptr, encoding.get(), *none.get(),
                          *none.get(), process.receive());
    return process;
}

DWORD IdOf(_RunnerProcess2& process) {
    LONG id = 0;
    process.get_ProcessId(&id);
    return static_cast<DWORD>(id);
}

// Another client process, started while this one holds the server busy: it makes its own
// runner on the same server, runs one program, and says how long the Run took; exit code 0
// when that was within the limit (seconds).
int OneRunMain(int argc, wchar_t** argv) {
    if (argc < 4) return 2;
    const DWORD serverPid = std::wcstoul(argv[2], nullptr, 10);
    const double limitSeconds = std::wcstod(argv[3], nullptr);
    ComApartment apartment;
    ComPtr<_morvaneRunner> runner = CreateRunner();
    if (!runner) return 3;
    const LONGLONG before = Now();
    const RunResult result = CallRun(*runner.get(), Probe(L"parent"), 30);
    const double took = SecondsBetween(before, Now());
    std::printf("note another client's Run took %.3f s\n", took);
    std::fflush(stdout);
    if (FAILED(result.status) || result.output != ParentLine(serverPid)) return 4;
    return took <= limitSeconds ? 0 : 5;
}

// Starts the other client and checks that it was served by this server within the limit.
void CheckAnotherClientServed(Checks& checks, DWORD serverPid, const std::string& meanwhile,
                              double limitSeconds) {
    const UniqueHandle other = StartThisProgram(
        L"one-run " + std::to_wstring(serverPid) + L" " + std::to_wstring(limitSeconds),
        /*shareStandardHandles=*/true);
    const bool ended = other.valid() &&
                       ::WaitForSingleObject(other.get(), kOtherClientLimitMs) == WAIT_OBJECT_0;
    if (!ended && other.valid()) ::TerminateProcess(other.get(), 99);
    checks.Check(ended && ExitCodeOf(other) == 0,
                 "another client's Run is served by the same server within " +
                     Fixed(limitSeconds, 0) + " s while " + meanwhile + " (exit code " +
                     std::to_string(ExitCodeOf(other)) + ")");
}

std::string FiguresText(const reliability::ProcessFigures& figures) {
    return std::to_string(figures.threads) + " threads, " +
           Fixed(static_cast<double>(figures.virtualSize) / (1024 * 1024), 1) + " MiB address space, " +
           Fixed(static_cast<double>(figures.workingSet) / (1024 * 1024), 1) + " MiB resident";
}

// What a program that does nothing costs the server, from two counts of its figures.
std::string CostText(const reliability::ProcessFigures& from, const reliability::ProcessFigures& to,
                     int programs) {
    const auto per = [programs](uint64_t after, uint64_t before) {
        return Fixed((static_cast<double>(after) - static_cast<double>(before)) / 1024 / programs, 0);
    };
    return per(to.virtualSize, from.virtualSize) + " KiB address space, " +
           per(to.workingSet, from.workingSet) + " KiB resident, " +
           Fixed((static_cast<double>(to.threads) - from.threads) / programs, 3) + " threads each";
}

// The trees of these programs end within the limit (all of them, together).
bool AllEnd(const std::vector<DWORD>& ids, DWORD limitMs) {
    const ULONGLONG start = ::GetTickCount64();
    for (const DWORD id : ids) {
        const ULONGLONG spent = ::GetTickCount64() - start;
        if (!ProcessEnds(id, spent >= limitMs ? 0 : static_cast<DWORD>(limitMs - spent))) return false;
    }
    return true;
}

// One round of the many case: `count` programs held at once, each answering a line, another
// client served meanwhile, then all released; their trees must be gone.
void HoldManyPrograms(Checks& checks, _morvaneRunner2& runner, DWORD serverPid, size_t count) {
    // Each program copies its input to its output as it comes: it runs and does nothing until
    // it is given a line.
    std::vector<ComPtr<_RunnerProcess2>> programs;
    std::vector<DWORD> ids;
    HRESULT failed = S_OK;
    const LONGLONG started = Now();
    reliability::ProcessFigures atHundred;
    while (programs.size() < count) {
        HRESULT status = E_FAIL;
        ComPtr<_RunnerProcess2> process = StartWithInput(runner, Probe(L"echo 0"), status);
        if (FAILED(status) || !process) {
            failed = status;
            break;
        }
        ids.push_back(IdOf(*process.get()));
        programs.push_back(std::move(process));
        if (programs.size() == 100) atHundred = reliability::FiguresOf(serverPid);
    }
    const double startSeconds = SecondsBetween(started, Now());
    const reliability::ProcessFigures full = reliability::FiguresOf(serverPid);
    Checks::Note(std::to_string(programs.size()) + " programs started in " + Fixed(startSeconds, 1) +
                 " s; the server now: " + FiguresText(full));
    if (programs.size() > 100) {
        Checks::Note("from 100 to " + std::to_string(programs.size()) + " programs, each costs the server " +
                     CostText(atHundred, full, static_cast<int>(programs.size()) - 100));
    }
    checks.Check(programs.size() == count,
                 "one client holds " + std::to_string(count) + " programs at once" +
                     (failed == S_OK ? std::string() : " (Start failed with " + Hex(failed) + ")"));

    int answered = 0;
    for (size_t i = 0; i < programs.size(); ++i) {
        const Bstr line(L"line " + std::to_wstring(i));
        if (FAILED(programs[i]->WriteLine(line.get()))) Checks::Note("WriteLine failed at " + std::to_string(i));
    }
    for (size_t i = 0; i < programs.size(); ++i) {
        Variant line;
        const HRESULT status = programs[i]->ReadLine(kLineSeconds, line.get());
        answered += SUCCEEDED(status) && line.get()->vt == VT_BSTR &&
                    os::ViewOf(line.get()->bstrVal) == L"line " + std::to_wstring(i);
    }
    checks.Equal(answered, static_cast<long long>(programs.size()), "programs that answered their line");

    // Served, in whatever time a launch takes on a machine that runs a thousand programs.
    CheckAnotherClientServed(checks, serverPid,
                             "one client holds " + std::to_string(count) + " programs",
                             kServedWhileManySeconds);

    programs.clear();  // each release ends its tree before it returns
    checks.Check(AllEnd(ids, 30000), "every program's tree is gone after the release");
}

// A sink in the client's apartment: the lines and the exit its object told it.
class CountingSink final : public SinkBase {
public:
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override { return --references_; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*,
                                     EXCEPINFO*, UINT*) override {
        const std::wstring event = EventText(id, params);
        if (StartsWith(event, L"out:")) lines_.push_back(event.substr(4));
        if (StartsWith(event, L"exit:")) exited_ = true;
        return S_OK;
    }
    const std::vector<std::wstring>& lines() const { return lines_; }
    bool exited() const { return exited_; }
    ULONG references() const { return references_; }

private:
    ULONG references_ = 0;
    std::vector<std::wstring> lines_;
    bool exited_ = false;
};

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

// Serves this thread's messages (and with them the sinks' calls) until `done` or the limit.
template <typename Done>
bool PumpUntil(Done done, DWORD limitMs) {
    const ULONGLONG end = ::GetTickCount64() + limitMs;
    for (;;) {
        MSG message;
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&message);
        if (done()) return true;
        const ULONGLONG now = ::GetTickCount64();
        if (now >= end) return false;
        ::MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(std::min<ULONGLONG>(50, end - now)),
                                      QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
}

// What one advised object at rest may cost the server beyond the 100th.
constexpr double kMostResidentPerSinkKiB = 64;
constexpr double kMostAddressPerSinkKiB = 128;
constexpr unsigned long kMostThreadsFrom100 = 64;

void HoldManyAdvisedPrograms(Checks& checks, _morvaneRunner2& runner, DWORD serverPid, size_t count) {
    std::vector<ComPtr<_RunnerProcess2>> programs;
    std::vector<CountingSink> sinks(count);
    std::vector<DWORD> ids;
    HRESULT failed = S_OK;
    reliability::ProcessFigures atHundred;
    while (programs.size() < count) {
        HRESULT status = E_FAIL;
        ComPtr<_RunnerProcess2> process = StartWithInput(runner, Probe(L"echo 0"), status);
        if (FAILED(status) || !process) {
            failed = status;
            break;
        }
        if (AdviseOn(*process.get(), sinks[programs.size()]) == 0) {
            failed = E_FAIL;
            break;
        }
        ids.push_back(IdOf(*process.get()));
        programs.push_back(std::move(process));
        if (programs.size() == 100) {
            ::Sleep(1500);  // the sinks' first turns over, their threads gone
            atHundred = reliability::FiguresOf(serverPid);
        }
    }
    checks.Check(programs.size() == count, "one client holds " + std::to_string(count) +
                                               " programs with one sink each" +
                                               (failed == S_OK ? std::string() : " (failed with " + Hex(failed) + ")"));
    ::Sleep(1500);
    const reliability::ProcessFigures full = reliability::FiguresOf(serverPid);
    Checks::Note("the server at " + std::to_string(programs.size()) + " advised objects at rest: " +
                 FiguresText(full));
    if (programs.size() > 100) {
        Checks::Note("at 100: " + FiguresText(atHundred));
        const int beyond = static_cast<int>(programs.size()) - 100;
        Checks::Note("from 100 to " + std::to_string(programs.size()) + " advised objects, each costs " +
                     CostText(atHundred, full, beyond));
        const double resident = (static_cast<double>(full.workingSet) - atHundred.workingSet) / 1024 / beyond;
        const double address = (static_cast<double>(full.virtualSize) - atHundred.virtualSize) / 1024 / beyond;
        checks.Check(full.threads <= atHundred.threads + kMostThreadsFrom100,
                     "at most 64 threads more than at 100 (" + std::to_string(full.threads) + ", " +
                         std::to_string(atHundred.threads) + " at 100)");
        checks.Check(resident <= kMostResidentPerSinkKiB,
                     "at most 64 KiB resident per advised object (" + Fixed(resident, 1) + ")");
        checks.Check(address <= kMostAddressPerSinkKiB,
                     "at most 128 KiB of address space per advised object (" + Fixed(address, 1) + ")");
    }
    for (size_t i = 0; i < programs.size(); ++i) {
        const Bstr line(L"line " + std::to_wstring(i));
        if (FAILED(programs[i]->WriteLine(line.get()))) Checks::Note("WriteLine failed at " + std::to_string(i));
        programs[i]->CloseInput();
    }
    CheckAnotherClientServed(checks, serverPid,
                             std::to_string(count) + " advised objects tell their lines",
                             kServedWhileManySeconds);
    PumpUntil([&] {
        return std::all_of(sinks.begin(), sinks.begin() + programs.size(),
                           [](const CountingSink& sink) { return sink.exited(); });
    }, 120000);
    int heard = 0;
    for (size_t i = 0; i < programs.size(); ++i) {
        heard += sinks[i].exited() && sinks[i].lines() == std::vector<std::wstring>{L"line " + std::to_wstring(i)};
    }
    checks.Equal(heard, static_cast<long long>(programs.size()), "sinks that heard their line, then Exited");

    programs.clear();  // each release ends its tree and lets its sink go
    checks.Check(AllEnd(ids, 30000), "every program's tree is gone after the release");
    checks.Check(PumpUntil([&] {
        return std::all_of(sinks.begin(), sinks.end(), [](const CountingSink& sink) { return sink.references() == 0; });
    }, 30000), "the server lets every sink go");
}

// More than the server's 32-bit address space can hold: its output is lost at the limit (error 7).
constexpr unsigned kFloodMebibytes = 3072;

int FloodSinkMain() {
    Checks checks;
    ComApartment apartment;
    DWORD serverPid = 0;
    ComPtr<_morvaneRunner> keeper;
    ComPtr<_morvaneRunner2> runner;
    if (!OwnServersWarmNewerRunner(checks, serverPid, keeper, runner)) return checks.Finish();
    HRESULT status = E_FAIL;
    ComPtr<_RunnerProcess2> process = StartWithInput(
        *runner.get(), Probe(L"floodlines " + std::to_wstring(kFloodMebibytes)), status);
    if (!checks.Status(status, S_OK, "Start of a program that writes 3 GiB")) return checks.Finish();
    const DWORD id = IdOf(*process.get());
    CountingSink sink;
    checks.Check(AdviseOn(*process.get(), sink) != 0, "Advise");
    const LONGLONG started = Now();
    checks.Check(PumpUntil([&] {
        VARIANT_BOOL running = VARIANT_TRUE;
        return FAILED(process->get_Running(&running)) || running == VARIANT_FALSE;
    }, 600000), "the program ends");
    checks.Check(PumpUntil([&] { return sink.exited(); }, 120000), "the sink hears Exited");
    BSTR output = nullptr;
    const HRESULT outputStatus = process->get_Output(&output);
    const size_t outputLength = output ? ::SysStringLen(output) : 0;
    ::SysFreeString(output);
    Checks::Note("after " + Fixed(SecondsBetween(started, Now()), 1) + " s: the sink heard " +
                 std::to_string(sink.lines().size()) + " lines; Output answered " + Hex(outputStatus) +
                 " (" + std::to_string(outputLength) + " characters); the server: " +
                 FiguresText(reliability::FiguresOf(serverPid)));
    checks.Check(!sink.lines().empty() && sink.lines().front() == std::wstring(63, L'z'),
                 "the sink heard the program's lines from the first");
    process = ComPtr<_RunnerProcess2>();
    checks.Check(ProcessEnds(id, 30000), "nothing of the program is left after the release");
    checks.Check(PumpUntil([&] { return sink.references() == 0; }, 30000), "the server lets the sink go");
    checks.Equal(static_cast<long long>(OnlyServer()), static_cast<long long>(serverPid),
                 "the server is still the same process");
    CheckAnotherClientServed(checks, serverPid, "a program wrote 3 GiB to a sink", kServedWhileManySeconds);
    runner = ComPtr<_morvaneRunner2>();
    keeper = ComPtr<_morvaneRunner>();
    checks.Check(WaitForNoServer(kServerEndMs) >= 0, "the server is gone after its linger");
    return checks.Finish();
}

// `advised`: each object with one sink of this client's.
int ManyMain(bool advised) {
    const auto hold = advised ? &HoldManyAdvisedPrograms : &HoldManyPrograms;
    Checks checks;
    ComApartment apartment;
    DWORD serverPid = 0;
    ComPtr<_morvaneRunner> keeper;
    ComPtr<_morvaneRunner2> runner;
    if (!OwnServersWarmNewerRunner(checks, serverPid, keeper, runner)) return checks.Finish();
    // A small round first makes what the server makes once (the other client's first
    // connection among it), so that the count before holds it.
    hold(checks, *runner.get(), serverPid, kWarmUpPrograms);
    ULONGLONG settled = 0;
    const ServerCounts first = CountsOf(serverPid);
    const ServerCounts idle = SettledCounts(serverPid, first, settled);
    Checks::Note("the server before: " + FiguresText(reliability::FiguresOf(serverPid)));

    hold(checks, *runner.get(), serverPid, kManyPrograms);
    const ServerCounts after = SettledCounts(serverPid, idle, settled);
    Checks::Note("the server after the release (" + std::to_string(settled) + " ms later): " +
                 CountsText(after) + " (" + CountsText(idle) + " before)");
    checks.Check(after.threads <= idle.threads, "the server's threads are back to their count before");

    runner = ComPtr<_morvaneRunner2>();
    keeper = ComPtr<_morvaneRunner>();
    checks.Check(WaitForNoServer(kServerEndMs) >= 0, "the server is gone after its linger");
    return checks.Finish();
}

// One thread of the blocked waits' client: its Wait on its own program.
struct BlockedWait {
    HRESULT status = E_FAIL;
    bool ended = false;
    std::thread thread;
};

int BlockedWaitsMain() {
    Checks checks;
    ComApartment apartment(COINIT_MULTITHREADED);
    DWORD serverPid = 0;
    ComPtr<_morvaneRunner> keeper;
    ComPtr<_morvaneRunner2> runner;
    if (!OwnServersWarmNewerRunner(checks, serverPid, keeper, runner)) return checks.Finish();
    const unsigned long idleThreads = reliability::FiguresOf(serverPid).threads;

    // Each program waits for a line that never comes, until its input ends.
    std::vector<ComPtr<_RunnerProcess2>> programs;
    std::vector<DWORD> ids;
    for (int i = 0; i < kBlockedWaits; ++i) {
        HRESULT status = E_FAIL;
        ComPtr<_RunnerProcess2> process = StartWithInput(*runner.get(), Probe(L"waitin"), status);
        if (FAILED(status) || !process) break;
        ids.push_back(IdOf(*process.get()));
        programs.push_back(std::move(process));
    }
    if (!checks.Check(programs.size() == static_cast<size_t>(kBlockedWaits),
                      std::to_string(kBlockedWaits) + " programs started")) {
        return checks.Finish();
    }
    std::vector<BlockedWait> waits(programs.size());
    for (size_t i = 0; i < programs.size(); ++i) {
        BlockedWait& wait = waits[i];
        _RunnerProcess2* process = programs[i].get();
        wait.thread = std::thread([&wait, process] {
            ComApartment own(COINIT_MULTITHREADED);  // the client's one multithreaded apartment
            VARIANT_BOOL ended = VARIANT_FALSE;
            wait.status = process->Wait(120, &ended);
            wait.ended = ended != VARIANT_FALSE;
        });
    }
    // Each Wait blocks a thread of the server's own: they are all in once there are that many.
    const ULONGLONG start = ::GetTickCount64();
    unsigned long threads = 0;
    while ((threads = reliability::FiguresOf(serverPid).threads) < idleThreads + kBlockedWaits &&
           ::GetTickCount64() - start < 60000) {
        ::Sleep(100);
    }
    checks.Check(threads >= idleThreads + kBlockedWaits,
                 std::to_string(kBlockedWaits) + " Waits block in the server at once (" +
                     std::to_string(threads) + " threads, " + std::to_string(idleThreads) + " before)");

    CheckAnotherClientServed(checks, serverPid,
                             std::to_string(kBlockedWaits) + " calls block in Wait",
                             kServedWithinSeconds);

    for (const ComPtr<_RunnerProcess2>& process : programs) process->CloseInput();
    int returned = 0;
    for (BlockedWait& wait : waits) {
        wait.thread.join();
        returned += SUCCEEDED(wait.status) && wait.ended;
    }
    checks.Equal(returned, kBlockedWaits, "Waits that returned True once their programs ended");
    programs.clear();
    checks.Check(AllEnd(ids, 30000), "every program's tree is gone after the release");
    runner = ComPtr<_morvaneRunner2>();
    keeper = ComPtr<_morvaneRunner>();
    checks.Check(WaitForNoServer(kServerEndMs) >= 0, "the server is gone after its linger");
    return checks.Finish();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"rows") return RowsMain();
    if (mode == L"shared-process") return SharedProcessMain();
    if (mode == L"load") return LoadMain();
    if (mode == L"many") return ManyMain(/*advised=*/false);
    if (mode == L"many-advised") return ManyMain(/*advised=*/true);
    if (mode == L"flood-sink") return FloodSinkMain();
    if (mode == L"blocked-waits") return BlockedWaitsMain();
    if (mode == L"one-run") return OneRunMain(argc, argv);
    if (mode == L"actor") return ActorMain(argc, argv);
    if (mode == L"holder") return HolderMain(argc, argv);
    if (mode == L"load-worker") return LoadWorkerMain(argc, argv);
    std::fprintf(stderr, "usage: runner_concurrency.exe rows|shared-process|load|many|blocked-waits\n");
    return 2;
}
