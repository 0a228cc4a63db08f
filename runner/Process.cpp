// A started program: its tree's job, its streams (the output, a separate error output, the
// input), the events' readers and the watch on its exit, and the waits.

#include "os/ProcessApi.h"
#include "runner/Events.h"
#include "runner/Interrupt.h"
#include "runner/Launch.h"
#include "runner/RunLog.h"
#include "runner/Runner.h"
#include "runner/Stream.h"
#include "runner/Wait.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

namespace runner {

namespace {

// How long an ended tree may take to let go of its pipes before the reads are cancelled.
constexpr DWORD kReleaseGrace = 2000;

bool WantsInputPipe(const StartOptions& options) {
    return options.input == StartOptions::Input::Pipe || options.inputText.has_value();
}

}  // namespace

struct Process::State {
    State(os::ProcessApi& system, logging::LogSink& log, std::wstring_view method,
          const StartOptions& options)
        : system(system), log(log), method(method), launched(system),
          output(system, options.encoding, news, [this] { EndTree(); }),
          errors(options.separateErrors ? std::make_unique<OutputStream>(
                                              system, options.encoding, news,
                                              [this] { EndTree(); })
                                        : nullptr),
          input(system, options.encoding),
          inputPiped(WantsInputPipe(options)), inputFed(options.inputText.has_value()) {}
    ~State() {
        news.Watch(nullptr);
        TerminateIfRunning();
        StopWatchingExit();
        Release();
    }

    ServerEnds Ends() {
        return ServerEnds{output.ReadEnd(), errors ? &errors->ReadEnd() : nullptr,
                          inputPiped ? &input.WriteEnd() : nullptr};
    }
    void StartReaders() {
        output.StartReader();
        if (errors) errors->StartReader();
    }
    void Resume();
    void EndTree();
    void Release();
    bool ProgramExited() { return Signaled(launched.process.get()); }
    bool OutputsEnded() { return output.Ended() && (!errors || errors->Ended()); }
    // A handle never made (a start that failed early) counts as ended.
    bool Signaled(HANDLE handle) {
        return !handle || system.WaitForSingleObject(handle, 0) != WAIT_TIMEOUT;
    }
    bool Finished() { return ProgramExited() && OutputsEnded(); }
    void NoteEndIfSeen();
    void WatchExit();  // throws RunFailure
    void StopWatchingExit();
    static VOID CALLBACK ExitSeen(PVOID state, BOOLEAN timedOut);
    // Ends the tree at once if anything of it still runs, and counts that as a termination.
    void TerminateIfRunning();
    std::optional<RunFailure> OutputLoss() const {
        std::optional<RunFailure> loss = output.Loss();
        if (!loss && errors) loss = errors->Loss();
        return loss;
    }
    unsigned long long Bytes() const {
        return output.ByteCount() + (errors ? errors->ByteCount() : 0);
    }
    double SecondsUntil(LONGLONG counter) const {
        return static_cast<double>(counter - startCounter) / static_cast<double>(frequency);
    }

    os::ProcessApi& system;
    logging::LogSink& log;
    const std::wstring method;
    Launched launched;
    News news;
    OutputStream output;
    const std::unique_ptr<OutputStream> errors;  // null: merged into the output
    InputStream input;
    std::mutex exitWatchMutex;  // guards what follows
    HANDLE exitWatch = nullptr;  // the system's wait for the program's exit, once listened to
    std::atomic<bool> abandoned{false};  // its owner has let it go: the readers are done
    const bool inputPiped;  // standard input is a pipe, not NUL
    const bool inputFed;    // Run writes it and closes it: no "Input closed" entry
    LONGLONG frequency = 1;
    LONGLONG startCounter = 0;
    // The end as the object's callers see it. Calls come on several threads at once (Wait on
    // one, Output or Terminate on another): this lock guards what follows and is never held
    // while waiting for the program.
    std::mutex mutex;
    LONGLONG endCounter = 0;
    bool ended = false;
    bool timedOut = false;
    bool terminated = false;
};

void Process::State::Resume() {
    if (system.ResumeThread(launched.thread.get()) == static_cast<DWORD>(-1)) {
        throw RunFailure::FromWin32(system, system.GetLastError());
    }
    launched.thread.Close();
}

// Safe on any thread: the handles stay open until the readers have ended.
void Process::State::EndTree() {
    if (launched.job) {
        system.TerminateJobObject(launched.job.get(), kEndedExitCode);
    } else {
        system.TerminateProcess(launched.process.get(), kEndedExitCode);
    }
}

// Lets the feeder and the readers go once the tree has ended (TerminateIfRunning first, where
// it must end): afterwards they no longer use this state. One grace for all the streams.
void Process::State::Release() {
    input.StopFeeding();
    const ULONGLONG graceEnds = system.GetTickCount64() + kReleaseGrace;
    const auto graceLeft = [&] {
        const ULONGLONG now = system.GetTickCount64();
        return now < graceEnds ? static_cast<DWORD>(graceEnds - now) : 0;
    };
    output.Stop(graceLeft());
    if (errors) errors->Stop(graceLeft());
    if (launched.process) system.WaitForSingleObject(launched.process.get(), kReleaseGrace);
}

// The readers learn of the exit through the news, without a thread that waits for it.
void Process::State::WatchExit() {
    const std::lock_guard<std::mutex> lock(exitWatchMutex);
    if (exitWatch || !launched.process) return;
    HANDLE made = nullptr;
    if (!system.RegisterWaitForSingleObject(&made, launched.process.get(), &State::ExitSeen, this)) {
        throw RunFailure::FromWin32(system, system.GetLastError());
    }
    exitWatch = made;
}

VOID CALLBACK Process::State::ExitSeen(PVOID state, BOOLEAN /*timedOut*/) {
    static_cast<State*>(state)->news.Raise();
}

void Process::State::StopWatchingExit() {
    HANDLE watch = nullptr;
    {
        const std::lock_guard<std::mutex> lock(exitWatchMutex);
        watch = std::exchange(exitWatch, nullptr);
    }
    if (watch) system.UnregisterWait(watch);
}

void Process::State::TerminateIfRunning() {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (ended || terminated || !launched.process || Finished()) return;
        terminated = true;
    }
    EndTree();
}

// Logs the end once, on whichever thread sees it first.
void Process::State::NoteEndIfSeen() {
    bool timedOutSeen = false;
    bool terminatedSeen = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (ended || !Finished()) return;
        ended = true;
        endCounter = system.QueryPerformanceCounter();
        timedOutSeen = timedOut;
        terminatedSeen = terminated;
    }
    DWORD exitCode = kEndedExitCode;
    system.GetExitCodeProcess(launched.process.get(), &exitCode);
    LogEnd(log, EndEntry{method, exitCode, timedOutSeen, terminatedSeen, Bytes(), OutputLoss()});
}

std::shared_ptr<Process> Process::Start(os::ProcessApi& system, logging::LogSink& log,
                                        std::wstring_view method, const StartOptions& options) {
    LogCommand(log, method, options);
    try {
        CheckEnvironment(options.environment);
        auto state = std::make_unique<State>(system, log, method, options);
        std::string inputBytes;
        if (options.inputText) {
            inputBytes = state->input.Encode(*options.inputText);
            LogInputBytes(log, method, inputBytes.size());
        }
        LaunchSuspended(system, options, state->Ends(), state->launched);
        if (state->launched.jobRefusal != ERROR_SUCCESS) {
            LogJobRefusal(log, method, RunFailure::FromWin32(system, state->launched.jobRefusal));
        }
        // Until it resumes, the program has run none of its code: a failure here ends it
        // (the state's release) as if it had never started.
        state->StartReaders();
        if (options.inputText) state->input.StartFeeding(std::move(inputBytes));
        state->frequency = system.QueryPerformanceFrequency();
        state->startCounter = system.QueryPerformanceCounter();
        state->Resume();
        return std::make_shared<Process>(std::move(state));
    } catch (const RunFailure& failure) {
        LogFailure(log, method, failure);
        throw;
    } catch (const std::bad_alloc&) {
        LogFailure(log, method, RunFailure::OutOfMemory());
        throw RunFailure::OutOfMemory();
    }
}

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}

Process::~Process() {
    Abandon();
    state_->StopWatchingExit();
    state_->Release();
    state_->NoteEndIfSeen();
}

void Process::Abandon() {
    state_->abandoned = true;
    state_->news.Watch(nullptr);  // its listener goes with its owner
    state_->TerminateIfRunning();
    CloseInput();
}

DWORD Process::ProcessId() const { return state_->launched.processId; }

bool Process::Running() {
    const bool running = !state_->ProgramExited();
    state_->NoteEndIfSeen();
    return running;
}

bool Process::Wait(DWORD milliseconds) {
    const HANDLE ends[] = {state_->launched.process.get(), state_->output.Reader(),
                           state_->errors ? state_->errors->Reader() : nullptr};
    const bool ended = WaitForAll(state_->system, ends, milliseconds);
    state_->NoteEndIfSeen();
    return ended;
}

bool Process::ExitCode(DWORD& code) {
    if (!state_->ProgramExited()) return false;
    if (!state_->system.GetExitCodeProcess(state_->launched.process.get(), &code)) {
        throw RunFailure::FromWin32(state_->system, state_->system.GetLastError());
    }
    state_->NoteEndIfSeen();
    return true;
}

os::Bstr Process::Output() { return state_->output.Text(); }

os::Bstr Process::ErrorOutput() {
    return state_->errors ? state_->errors->Text() : os::Bstr(std::wstring_view());
}

bool Process::SeparateErrors() const { return state_->errors != nullptr; }

os::Bstr Process::ReadOutput() { return state_->output.ReadNew(); }

os::Bstr Process::ReadErrorOutput() {
    if (!state_->errors) {
        throw RunFailure::InvalidArgument(
            L"Invalid procedure call or argument: standard error is merged into the output "
            L"(start the program with SeparateErrors to read it on its own)");
    }
    return state_->errors->ReadNew();
}

std::optional<os::Bstr> Process::ReadLine(DWORD milliseconds) {
    return state_->output.ReadLine(milliseconds);
}

bool Process::AtEndOfOutput() { return state_->output.AtEndOfPull(); }

void Process::Write(std::wstring_view text) { state_->input.Write(state_->input.Encode(text)); }

void Process::CloseInput() {
    if (state_->input.Close() && !state_->inputFed) LogInputClosed(state_->log, state_->method);
}

void Process::Listen(std::shared_ptr<ProcessListener> listener) {
    if (listener) state_->WatchExit();
    if (state_->abandoned) return;
    state_->news.Watch(listener);
    if (listener) listener->EventsArrived();  // what came before it
}

// Holds the process only while it takes an event: an owner that lets it go meanwhile ends its
// tree at once; the rest of the release (the streams' last steps) comes after that event.
class Process::Reader final : public EventReader {
public:
    explicit Reader(std::weak_ptr<Process> process) : process_(std::move(process)) {}
    ProcessEvent Next() noexcept override {
        const std::shared_ptr<Process> process = process_.lock();
        if (!process || process->state_->abandoned) {
            ProcessEvent done;
            done.kind = ProcessEvent::Kind::Done;
            return done;
        }
        State& state = *process->state_;
        return cursor_.Next(state.system, state.output, state.errors.get(),
                            state.launched.process.get());
    }

private:
    const std::weak_ptr<Process> process_;
    EventCursor cursor_;
};

std::unique_ptr<EventReader> Process::ReadEvents() {
    try {
        return std::make_unique<Reader>(weak_from_this());
    } catch (const std::bad_alloc&) {
        throw RunFailure::OutOfMemory();
    }
}

// Run asks once, at the end: the reader's text itself, not a copy.
os::Bstr Process::TakeOutput() { return state_->output.TakeText(); }

void Process::ThrowIfOutputLost() const {
    if (std::optional<RunFailure> loss = state_->OutputLoss()) throw *loss;
}

void Process::Terminate() {
    state_->TerminateIfRunning();
    CloseInput();
    state_->Release();
    state_->NoteEndIfSeen();
}

void Process::Interrupt() {
    State& state = *state_;
    const auto treeRunning = [&state] {
        return !state.ProgramExited() ||
               !TreeProcesses(state.system, state.launched.job.get(), nullptr, 0).ids.empty();
    };
    const Tree tree = TreeProcesses(state.system, state.launched.job.get(),
                                    state.launched.process.get(), state.launched.processId);
    if (tree.ids.empty()) return;  // it has ended: nothing to ask
    InterruptTree(state.system, tree.ids, treeRunning);
    LogInterrupted(state.log, state.method);
}

double Process::Seconds() const {
    LONGLONG until = 0;
    {
        const std::lock_guard<std::mutex> lock(state_->mutex);
        until = state_->ended ? state_->endCounter : state_->system.QueryPerformanceCounter();
    }
    return state_->SecondsUntil(until);
}

unsigned long long Process::ByteCount() const { return state_->Bytes(); }

namespace {

// A timeout's grace: the program is asked to stop and given that long. False when it has not
// ended by then (or could not be asked: then at once).
bool StoppedWithinGrace(Process& process, DWORD graceMilliseconds) {
    if (graceMilliseconds == 0) return false;
    try {
        process.Interrupt();
    } catch (const RunFailure&) {
        return false;  // neither console nor window, or no helper: the tree ends as without grace
    }
    return process.Wait(graceMilliseconds);
}

}  // namespace

RunOutcome Run(os::ProcessApi& system, logging::LogSink& log, const StartOptions& options,
               DWORD timeoutMilliseconds, DWORD graceMilliseconds) {
    const std::shared_ptr<Process> process = Process::Start(system, log, L"Run", options);
    RunOutcome outcome;
    outcome.processId = process->ProcessId();
    if (!process->Wait(timeoutMilliseconds)) {
        {
            const std::lock_guard<std::mutex> lock(process->state_->mutex);
            process->state_->timedOut = true;
        }
        if (!StoppedWithinGrace(*process, graceMilliseconds)) process->Terminate();
        outcome.timedOut = true;
    }
    // The program no longer reads: whatever of the input it left is not written.
    process->state_->input.StopFeeding();
    process->ThrowIfOutputLost();
    outcome.output = process->TakeOutput();
    if (process->state_->errors) outcome.errorOutput = process->state_->errors->TakeText();
    if (!process->ExitCode(outcome.exitCode)) outcome.exitCode = kEndedExitCode;
    outcome.seconds = process->Seconds();
    return outcome;
}

os::ProcessApi& RealProcessApi() { return os::RealProcessApi(); }

}  // namespace runner
