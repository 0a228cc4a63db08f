// Asking a program to stop, from C++ bound early (_morvaneRunner3, _RunnerProcess3):
//   runner_interrupt.exe stop      a console program cleans up on Ctrl+C and exits with its own
//                                  code, and so does a child it started on its console; a GUI
//                                  program with a hidden window closes on WM_CLOSE; a program that
//                                  ignores Ctrl+C runs on until Terminate; one with neither a
//                                  console nor a window is error 5; an ended one is no error
//   runner_interrupt.exe grace     TimeoutGraceSeconds: a program that stops within the grace
//                                  keeps its exit code, one that does not is ended (exit code 1)
//   runner_interrupt.exe load      100 interrupts in a row while another client runs programs:
//                                  each arrives, the server stays the same process, and every
//                                  call of the other client is served; two interrupts of two
//                                  programs at the same moment both arrive
//   runner_interrupt.exe other-client EVENT   (helper) runs programs until EVENT is set; its exit
//                                  code is the number of calls that failed
// The client is in the multithreaded apartment, so two of its threads call at the same moment.
#include "tests/e2e/runner_events_support.h"

#include <atomic>
#include <thread>

using namespace clients;

namespace {

// Given per wait, not for the whole run: parent, GUI and console programs each get the full 15 s.
// It is only an upper limit, since Wait returns as soon as the program has ended.
constexpr double kEndSeconds = 15;  // how long a program that was asked may take to stop

// A failed creation is recorded as a failed check and leaves the returned pointer empty, so each
// caller tests it before use. CLSCTX_LOCAL_SERVER puts the runner in a server process of its own,
// which lets the load mode have several client processes at work on one server.
ComPtr<_morvaneRunner3> CreateRunner3(Checks& checks) {
    ComPtr<_morvaneRunner3> runner;
    checks.Status(::CoCreateInstance(CLSID_morvaneRunner, nullptr, CLSCTX_LOCAL_SERVER,
                                     IID__morvaneRunner3, reinterpret_cast<void**>(runner.receive())),
                  S_OK, "CoCreateInstance of _morvaneRunner3");
    return runner;
}

// The fixture's path is quoted because it may contain spaces; the arguments are appended as they
// are, so callers quote the marker paths inside them.
std::wstring Interruptible(const std::wstring& arguments) {
    return L"\"" + Fixture(L"interruptible.exe") + L"\" " + arguments;
}

std::wstring Scratch(const wchar_t* name) {
    // A file left by an earlier run is deleted, otherwise its old text could pass for this run's
    // clean-up. The deletion's result is ignored because normally there is nothing to delete.
    const std::wstring path = ScratchDir() + name;
    ::DeleteFileW(path.c_str());
    return path;
}

// Reads at most 63 bytes, enough for the short words the fixtures write. A missing file gives "(no
// file)", which equals no expected text and shows up as a failed comparison. The open also fails
// while another process holds the file open for writing, so the callers read a marker only after
// its program has ended.
std::string FileText(const std::wstring& path) {
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return "(no file)";
    char text[64] = {};
    DWORD read = 0;
    ::ReadFile(file.get(), text, sizeof(text) - 1, &read, nullptr);
    return std::string(text, read);
}

ComPtr<_RunnerProcess3> Start(_morvaneRunner3& runner, const std::wstring& commandLine,
                              Checks& checks) {
    const Bstr command(commandLine);
    ComPtr<_RunnerProcess3> process;
    // The check's label keeps only what follows the last backslash. For "C:\x\interruptible.exe"
    // ignore that is interruptible.exe" ignore; when a marker path comes later in the line, the
    // label starts at the marker's file name instead. With no backslash, npos + 1 wraps to 0 and
    // the whole line is shown.
    checks.Status(runner.Start(Text(command), nullptr, nullptr, Omitted(), Omitted(),
                               process.receive()),
                  S_OK, "Start " + Shown(commandLine.substr(commandLine.rfind(L'\\') + 1)));
    return process;
}

// The program's next line (its "ready ..." once its handler is in place), or "" past the limit.
std::wstring NextLine(_RunnerProcess3& process, double seconds = 10) {
    Variant line;
    // A failed call and a result that is not a string both become "", which no caller accepts as a
    // ready line or a count.
    if (FAILED(process.ReadLine(seconds, line.get())) || line.type() != VT_BSTR) return L"";
    // The text is copied into a wstring because the BSTR belongs to the local variant and goes
    // with it on return.
    return std::wstring(os::ViewOf(line.value().bstrVal));
}

// True only if Wait itself succeeded and reported the end; running out of time and a failed call
// both give false.
bool Ended(_RunnerProcess3& process, double seconds) {
    VARIANT_BOOL ended = VARIANT_FALSE;
    return SUCCEEDED(process.Wait(seconds, &ended)) && ended == VARIANT_TRUE;
}

long ExitCodeOf(_RunnerProcess3& process) {
    // If the property can't be read, this value stays and matches none of the exit codes the tests
    // expect.
    LONG code = -12345;
    process.get_ExitCode(&code);
    return code;
}

// The program is told which file to write and which code to exit with, so marker text and code 42
// together show that its own handler ran to the end. A program ended from outside would leave
// neither.
void ConsoleProgramCleansUp(_morvaneRunner3& runner, Checks& checks) {
    const std::wstring marker = Scratch(L"interrupt_console.txt");
    ComPtr<_RunnerProcess3> process =
        Start(runner, Interruptible(L"handle \"" + marker + L"\" 42"), checks);
    if (!process) return;
    // The ready line has to come before the interrupt: until the handler is in place, Ctrl+C has
    // its default effect and ends the program without clean-up.
    checks.Check(StartsWith(NextLine(*process.get()), L"ready"), "the console program is ready");
    // Taken just before the interrupt, so that only log entries written from here on can satisfy
    // the check below.
    const size_t mark = LogMark();
    const ULONGLONG asked = ::GetTickCount64();
    checks.Status(process->Interrupt(), S_OK, "Interrupt of a console program");
    // Interrupt only asks; waiting for the end is the caller's job. The 5 s bound leaves room for
    // a slow machine yet stays well under the 15 s the program may take to stop.
    checks.Check(::GetTickCount64() - asked < 5000, "Interrupt returns at once");
    checks.Check(Ended(*process.get(), kEndSeconds), "the console program stops after Ctrl+C");
    checks.Equal(ExitCodeOf(*process.get()), 42, "with its own exit code");
    checks.Check(FileText(marker) == "cleaned up", "after its clean-up");
    bool logged = false;
    for (const std::wstring& entry : EntriesSince(mark)) {
        logged = logged || entry == L"[Start] Interrupted";
    }
    checks.Check(logged, "the log says [Start] Interrupted");
    checks.Status(process->Interrupt(), S_OK, "Interrupt of an ended program is no error");
}

// Parent and child get different markers and different codes (43 and 44), so a result taken from
// the wrong process can't pass.
void ChildOnTheConsoleCleansUp(_morvaneRunner3& runner, Checks& checks) {
    const std::wstring marker = Scratch(L"interrupt_parent.txt");
    const std::wstring childMarker = Scratch(L"interrupt_child.txt");
    ComPtr<_RunnerProcess3> process = Start(
        runner, Interruptible(L"parent \"" + marker + L"\" 43 \"" + childMarker + L"\" 44"),
        checks);
    if (!process) return;
    std::wstring ready = NextLine(*process.get());  // the child's, then the parent's
    // A second line is read only if the first was not already the parent's, because the parent's
    // line is the one that carries the child's process id.
    if (!StartsWith(ready, L"parent ready")) ready = NextLine(*process.get());
    checks.Check(StartsWith(ready, L"parent ready"), "the parent and its child are ready");
    // The id is the last word of the line: in "parent ready 1234" the parse starts after the last
    // space and gives 1234. Text that is no number gives 0, which OpenProcess refuses, so the next
    // check fails.
    const DWORD childId = std::wcstoul(ready.c_str() + ready.rfind(L' ') + 1, nullptr, 10);
    // Opened before the interrupt, while the child is still running. The handle keeps the process
    // object alive, so the exit code can be read after the child has gone and its id can't be
    // reused meanwhile.
    UniqueHandle child(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, childId));
    checks.Check(child.valid(), "the child can be watched");
    checks.Status(process->Interrupt(), S_OK, "Interrupt of a program with a child");
    checks.Check(Ended(*process.get(), kEndSeconds), "the parent stops");
    checks.Equal(ExitCodeOf(*process.get()), 43, "with its own exit code");
    checks.Check(FileText(marker) == "cleaned up", "the parent cleaned up");
    DWORD childCode = 0;
    // The child is waited for separately because Wait on the runner's process reported the parent
    // only. The && order matters: the exit code is asked for only after the handle is signalled,
    // as a running process would report STILL_ACTIVE.
    checks.Check(child.valid() && ::WaitForSingleObject(child.get(), 5000) == WAIT_OBJECT_0 &&
                     ::GetExitCodeProcess(child.get(), &childCode) && childCode == 44,
                 "the child on its console stops with its own exit code (" +
                     std::to_string(childCode) + ")");
    checks.Check(FileText(childMarker) == "cleaned up", "the child cleaned up");
    Bstr output;
    process->get_Output(output.receive());
    Checks::Note("the parent's output: " + Shown(output.view()));
}

// The same pattern as for a console program, but the marker text is "closed" rather than "cleaned
// up", which ties the pass to the window's WM_CLOSE and not to a Ctrl+C handler.
void GuiProgramCloses(_morvaneRunner3& runner, Checks& checks) {
    const std::wstring marker = Scratch(L"interrupt_window.txt");
    ComPtr<_RunnerProcess3> process = Start(
        runner, L"\"" + Fixture(L"hidden_window.exe") + L"\" \"" + marker + L"\" 7", checks);
    if (!process) return;
    checks.Check(StartsWith(NextLine(*process.get()), L"ready"), "the GUI program has its window");
    checks.Status(process->Interrupt(), S_OK, "Interrupt of a GUI program");
    checks.Check(Ended(*process.get(), kEndSeconds), "the GUI program closes on WM_CLOSE");
    checks.Equal(ExitCodeOf(*process.get()), 7, "with its own exit code");
    checks.Check(FileText(marker) == "closed", "its window had WM_CLOSE");
}

void IgnoringProgramRunsUntilTerminate(_morvaneRunner3& runner, Checks& checks) {
    ComPtr<_RunnerProcess3> process = Start(runner, Interruptible(L"ignore"), checks);
    if (!process) return;
    checks.Check(StartsWith(NextLine(*process.get()), L"ready"), "the ignoring program is ready");
    checks.Status(process->Interrupt(), S_OK, "Interrupt of a program that ignores Ctrl+C");
    // Two seconds without an end count as ignoring the request. Each run of this test spends that
    // time in full, so it is kept short.
    checks.Check(!Ended(*process.get(), 2), "it runs on");
    VARIANT_BOOL running = VARIANT_FALSE;
    process->get_Running(&running);
    checks.Check(running == VARIANT_TRUE, "Running stays True");
    checks.Status(process->Terminate(), S_OK, "Terminate");
    checks.Check(Ended(*process.get(), kEndSeconds), "Terminate ends it");
    // 1 is the code Terminate gives, not one the program chose.
    checks.Equal(ExitCodeOf(*process.get()), 1, "with exit code 1");
}

void NeitherConsoleNorWindowIsError5(_morvaneRunner3& runner, Checks& checks) {
    // A GUI-subsystem program that makes no window.
    ComPtr<_RunnerProcess3> process =
        Start(runner, L"\"" + Fixture(L"probe_gui.exe") + L"\" sleep 20000", checks);
    if (!process) return;
    ::Sleep(500);
    // 0x800A0005 is the HRESULT form of Visual Basic's run-time error 5, invalid procedure call or
    // argument: facility 0x0A, code 5. The early-bound call returns it directly.
    checks.Status(process->Interrupt(), static_cast<HRESULT>(0x800A0005),
                  "Interrupt of a program without console or window is error 5");
    // The same failure is now taken through IDispatch, the way a script would call it, with the
    // name looked up first and then invoked by its id.
    ComPtr<IDispatch> late;
    process->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(late.receive()));
    LPOLESTR name = const_cast<LPOLESTR>(L"Interrupt");
    DISPID id = 0;
    checks.Status(late->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id), S_OK,
                  "Interrupt is known late-bound");
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    ExcepInfo exception;
    // Late-bound, the error travels differently: Invoke itself returns DISP_E_EXCEPTION, and the
    // real code and description arrive in the EXCEPINFO. Hence the checks on scode and on the text
    // that follow.
    checks.Status(late->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, nullptr,
                               exception.get(), nullptr),
                  DISP_E_EXCEPTION, "late-bound, an exception");
    checks.Status(exception.info().scode, static_cast<HRESULT>(0x800A0005), "of error 5");
    checks.Check(std::wstring(os::ViewOf(exception.info().bstrDescription)).find(L"neither") !=
                     std::wstring::npos,
                 "which says why: " + Shown(os::ViewOf(exception.info().bstrDescription)));
    // A refused Interrupt must have no side effect, so the program has to be running still. It is
    // then terminated, or it would go on sleeping after the test.
    VARIANT_BOOL running = VARIANT_FALSE;
    process->get_Running(&running);
    checks.Check(running == VARIANT_TRUE, "the program runs on");
    process->Terminate();
}

// The shipped interfaces still answer beside the newer: a process from _morvaneRunner2's Start
// is the same object, and offers _RunnerProcess3.
void ShippedInterfacesAnswer(_morvaneRunner3& runner, Checks& checks) {
    ComPtr<_morvaneRunner2> second;
    checks.Status(runner.QueryInterface(IID__morvaneRunner2, reinterpret_cast<void**>(second.receive())),
                  S_OK, "the runner still answers _morvaneRunner2");
    if (!second) return;
    const Bstr command(Probe(L"exit 5"));
    ComPtr<_RunnerProcess2> process;
    checks.Status(second->Start(Text(command), nullptr, nullptr, Omitted(), Omitted(),
                                process.receive()),
                  S_OK, "_morvaneRunner2.Start");
    if (!process) return;
    // QueryInterface on the older process pointer reaches the newer interface, so a client that
    // started a program through _morvaneRunner2 can still get at Interrupt.
    ComPtr<_RunnerProcess3> third;
    checks.Status(process->QueryInterface(IID__RunnerProcess3, reinterpret_cast<void**>(third.receive())),
                  S_OK, "its process offers _RunnerProcess3");
    VARIANT_BOOL ended = VARIANT_FALSE;
    process->Wait(kEndSeconds, &ended);
    LONG code = 0;
    process->get_ExitCode(&code);
    checks.Equal(code, 5, "and works as before");
}

// The cases run one after another on a single runner. The apartment is declared before the runner
// because locals are destroyed in reverse: the interface pointer must be released before COM is
// shut down on this thread.
int Stop() {
    Checks checks;
    ComApartment apartment(COINIT_MULTITHREADED);
    ComPtr<_morvaneRunner3> runner = CreateRunner3(checks);
    if (!runner) return checks.Finish();
    ConsoleProgramCleansUp(*runner.get(), checks);
    ChildOnTheConsoleCleansUp(*runner.get(), checks);
    GuiProgramCloses(*runner.get(), checks);
    IgnoringProgramRunsUntilTerminate(*runner.get(), checks);
    NeitherConsoleNorWindowIsError5(*runner.get(), checks);
    ShippedInterfacesAnswer(*runner.get(), checks);
    return checks.Finish();
}

// The defaults describe a call that never produced a result, so a failed Run can't be mistaken for
// a program that exited with an expected code.
struct RunResult {
    HRESULT status = E_FAIL;
    long exitCode = -1;
    bool timedOut = false;
    double seconds = 0;
};

RunResult RunWithTimeout(_morvaneRunner3& runner, const std::wstring& commandLine, double timeout) {
    RunResult outcome;
    const Bstr command(commandLine);
    ComPtr<_RunResult2> result;
    outcome.status = runner.Run(Text(command), timeout, nullptr, nullptr, Omitted(), Omitted(),
                                Omitted(), result.receive());
    // With no result object only the status is meaningful; the other fields keep their defaults.
    if (!result) return outcome;
    LONG code = 0;
    VARIANT_BOOL timedOut = VARIANT_FALSE;
    result->get_ExitCode(&code);
    result->get_TimedOut(&timedOut);
    result->get_Seconds(&outcome.seconds);
    outcome.exitCode = code;
    outcome.timedOut = timedOut == VARIANT_TRUE;
    return outcome;
}

// One runner serves all three stages, and the grace is a property that stays set on it, so the
// order counts: the run without a grace has to come before the first valid put.
int Grace() {
    Checks checks;
    ComApartment apartment(COINIT_MULTITHREADED);
    ComPtr<_morvaneRunner3> runner = CreateRunner3(checks);
    if (!runner) return checks.Finish();
    double grace = -1;
    checks.Status(runner->get_TimeoutGraceSeconds(&grace), S_OK, "TimeoutGraceSeconds reads");
    checks.Check(grace == 0, "0 by default");
    checks.Status(runner->put_TimeoutGraceSeconds(-1), static_cast<HRESULT>(0x800A0005),
                  "a negative grace is error 5");

    // Without a grace, as before: the tree ends at once.
    RunResult plain = RunWithTimeout(*runner.get(), Interruptible(L"ignore"), 1);
    // The program ignores Ctrl+C, so only ending the tree can stop it. With a 1 s timeout,
    // anything under 4 s shows that no long wait was added.
    checks.Check(plain.timedOut && plain.exitCode == 1 && plain.seconds < 4,
                 "without a grace the timeout ends the tree at once (" +
                     std::to_string(plain.seconds) + " s)");

    checks.Status(runner->put_TimeoutGraceSeconds(8), S_OK, "a grace of 8 s");
    runner->get_TimeoutGraceSeconds(&grace);
    checks.Check(grace == 8, "reads back");
    const std::wstring marker = Scratch(L"grace_marker.txt");
    RunResult inTime =
        RunWithTimeout(*runner.get(), Interruptible(L"handle \"" + marker + L"\" 42 300"), 1);
    checks.Status(inTime.status, S_OK, "Run with a grace");
    checks.Check(inTime.timedOut, "TimedOut is True when the program stopped within the grace");
    checks.Equal(inTime.exitCode, 42, "ExitCode is the program's own");
    // Timeout and full grace would add up to 1 + 8 = 9 s. A total of at least 1 s but below 8 s
    // therefore shows that the timeout did pass and that the run finished when the program did,
    // not when the grace ran out.
    checks.Check(inTime.seconds >= 1 && inTime.seconds < 8,
                 "Seconds counts the timeout and the part of the grace used (" +
                     std::to_string(inTime.seconds) + ")");
    checks.Check(FileText(marker) == "cleaned up", "the program cleaned up");

    checks.Status(runner->put_TimeoutGraceSeconds(1.5), S_OK, "a grace of 1.5 s");
    RunResult tooLong = RunWithTimeout(*runner.get(), Interruptible(L"ignore"), 1);
    checks.Check(tooLong.timedOut, "TimedOut is True when the grace ran out");
    checks.Equal(tooLong.exitCode, 1, "ExitCode is 1: the tree was ended");
    // The lower bound is the 1 s timeout plus the 1.5 s grace, since a program that ignores the
    // request uses up all of it.
    checks.Check(tooLong.seconds >= 2.5 && tooLong.seconds < 8,
                 "Seconds counts the whole grace (" + std::to_string(tooLong.seconds) + ")");
    return checks.Finish();
}

// The other client: Run after Run until told to stop; the failures are its exit code.
int OtherClient(const std::wstring& eventName) {
    ComApartment apartment(COINIT_MULTITHREADED);
    // Needed only because CreateRunner3 wants one; this process reports through its exit code
    // instead of Finish.
    Checks quiet;
    ComPtr<_morvaneRunner3> runner = CreateRunner3(quiet);
    if (!runner) return 100;
    UniqueHandle stop(::OpenEventW(SYNCHRONIZE, FALSE, eventName.c_str()));
    int failures = 0;
    int calls = 0;
    // A zero timeout makes the wait a poll between two calls, so a Run in progress is completed
    // and counted before the loop ends. If the event could not be opened, the wait gives
    // WAIT_FAILED instead of WAIT_TIMEOUT and the loop makes no call.
    while (::WaitForSingleObject(stop.get(), 0) == WAIT_TIMEOUT) {
        const RunResult outcome = RunWithTimeout(*runner.get(), Probe(L"out x exit 3"), 30);
        ++calls;
        if (outcome.status != S_OK || outcome.exitCode != 3) ++failures;
    }
    std::printf("note the other client's calls: %d, failed: %d\n", calls, failures);
    std::fflush(stdout);
    // Zero failures out of zero calls would look like success, so that case gets a code of its
    // own, as does a runner that can't be created (100).
    return calls == 0 ? 101 : failures;
}

void HundredInterrupts(_morvaneRunner3& runner, Checks& checks) {
    // Kept for comparison at the end: equal lists then mean the server did not crash and get
    // started anew under the load.
    const std::vector<DWORD> servers = ServerProcesses();
    checks.Check(servers.size() == 1, "one server process");
    // The process id in the name keeps two runs of this test from stopping each other's client.
    const std::wstring eventName = L"morvane_interrupt_load_" + std::to_wstring(::GetCurrentProcessId());
    // Manual-reset and unset at first, so once set it stays set and the other client finds it
    // whenever it next polls. It exists before the client starts, because that one only opens it.
    UniqueHandle stop(::CreateEventW(nullptr, TRUE, FALSE, eventName.c_str()));
    UniqueHandle other = StartThisProgram(L"other-client " + eventName, /*shareStandardHandles=*/true);
    checks.Check(other.valid(), "the other client starts");
    ComPtr<_RunnerProcess3> process = Start(runner, Interruptible(L"count"), checks);
    if (!process) return;
    checks.Check(StartsWith(NextLine(*process.get()), L"ready"), "the counting program is ready");
    int arrived = 0;
    int failed = 0;
    const ULONGLONG start = ::GetTickCount64();
    for (int i = 1; i <= 100; ++i) {
        if (FAILED(process->Interrupt())) ++failed;
        // Waiting for the line before sending the next interrupt keeps two from overlapping. The
        // number must match as well: if the 40th were lost, the 41st would be answered with
        // "ctrl-c 40", so one loss also spoils the matches after it.
        if (NextLine(*process.get()) == L"ctrl-c " + std::to_wstring(i)) ++arrived;
    }
    const double seconds = (::GetTickCount64() - start) / 1000.0;
    Checks::Note("100 interrupts, each seen by the program, in " + std::to_string(seconds) + " s");
    checks.Equal(failed, 0, "every Interrupt succeeds");
    checks.Equal(arrived, 100, "every Ctrl+C arrives, in order");
    VARIANT_BOOL running = VARIANT_FALSE;
    process->get_Running(&running);
    checks.Check(running == VARIANT_TRUE, "the program runs on");
    process->Terminate();
    ::SetEvent(stop.get());
    // Stays at 1000 if the client doesn't end within the minute, so the check for zero failures
    // fails too.
    DWORD otherFailures = 1000;
    checks.Check(::WaitForSingleObject(other.get(), 60000) == WAIT_OBJECT_0 &&
                     ::GetExitCodeProcess(other.get(), &otherFailures),
                 "the other client ends");
    checks.Equal(otherFailures, 0, "every call of the other client was served");
    checks.Check(ServerProcesses() == servers, "the server is the same process");
}

void TwoAtOnce(_morvaneRunner3& runner, Checks& checks) {
    const std::wstring markers[2] = {Scratch(L"interrupt_a.txt"), Scratch(L"interrupt_b.txt")};
    ComPtr<_RunnerProcess3> processes[2];
    for (int i = 0; i < 2; ++i) {
        // The codes are 50 and 51 and each program has its own marker, so an interrupt that
        // reached the wrong program would show. Both are ready before either thread starts.
        processes[i] = Start(runner, Interruptible(L"handle \"" + markers[i] + L"\" " +
                                                   std::to_wstring(50 + i)),
                             checks);
        if (!processes[i]) return;
        checks.Check(StartsWith(NextLine(*processes[i].get()), L"ready"), "program ready");
    }
    // A start gate: each thread takes one off and spins until the count goes 2, 1, 0, which
    // releases both within moments of each other.
    std::atomic<int> waiting{2};
    HRESULT statuses[2] = {E_FAIL, E_FAIL};
    std::thread callers[2];
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop changes it while the thread runs; the
        // rest is captured by reference and outlives the threads, which are joined below.
        callers[i] = std::thread([&, i] {
            // Each thread enters the multithreaded apartment itself and so may use the interface
            // pointers obtained there directly. Doing it before the count goes down keeps the
            // set-up time out of the race.
            ComApartment threadApartment(COINIT_MULTITHREADED);
            --waiting;
            while (waiting > 0) {}  // both call at the same moment
            statuses[i] = processes[i]->Interrupt();
        });
    }
    // Joined before the statuses are read, which makes the plain array enough: each thread writes
    // only its own element.
    for (std::thread& caller : callers) caller.join();
    for (int i = 0; i < 2; ++i) {
        const std::string which = "program " + std::to_string(i + 1) + " of two interrupted at once";
        checks.Status(statuses[i], S_OK, which + ": Interrupt");
        checks.Check(Ended(*processes[i].get(), kEndSeconds), which + ": stops");
        checks.Equal(ExitCodeOf(*processes[i].get()), 50 + i, which + ": its own exit code");
        checks.Check(FileText(markers[i]) == "cleaned up", which + ": cleaned up");
    }
}

// The other client runs only during the hundred interrupts; it has been told to stop before the
// two simultaneous ones are tried.
int Load() {
    Checks checks;
    ComApartment apartment(COINIT_MULTITHREADED);
    ComPtr<_morvaneRunner3> runner = CreateRunner3(checks);
    if (!runner) return checks.Finish();
    HundredInterrupts(*runner.get(), checks);
    TwoAtOnce(*runner.get(), checks);
    return checks.Finish();
}

}  // namespace

// Each mode's result becomes the process exit code. An unknown mode, or the helper mode without
// exactly one event name, prints the usage and returns 2.
int wmain(int argc, wchar_t** argv) {
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"stop") return Stop();
    if (mode == L"grace") return Grace();
    if (mode == L"load") return Load();
    if (mode == L"other-client" && argc == 3) return OtherClient(argv[2]);
    std::fprintf(stderr, "usage: runner_interrupt.exe stop|grace|load\n");
    return 2;
}
