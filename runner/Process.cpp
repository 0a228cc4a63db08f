// A started program: its tree's job, the thread that reads its output, and the waits.

#include "os/ProcessApi.h"
#include "runner/Launch.h"
#include "runner/OutputBuffer.h"
#include "runner/RunLog.h"
#include "runner/Runner.h"
#include "runner/Wait.h"

#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

namespace runner {

namespace {

// A read is never asked to take less than this, so that the output arrives in large pieces.
constexpr size_t kLeastRead = 64 * 1024;
// How long an ended tree may take to let go of the pipe before the read is cancelled.
constexpr DWORD kReleaseGrace = 2000;
constexpr DWORD kCancelRetry = 50;

}  // namespace

struct Process::State {
    State(os::ProcessApi& system, logging::LogSink& log, std::wstring_view method,
          const Encoding& encoding)
        : system(system), log(log), method(method), encoding(encoding), launched(system),
          reader(system), output(system) {}
    ~State() {
        TerminateIfRunning();
        Release();
    }

    static DWORD WINAPI ReaderMain(LPVOID parameter) {
        static_cast<State*>(parameter)->ReadUntilEnd();
        return 0;
    }

    void ReadUntilEnd();
    void DecodeWhole();
    void StartReader();
    void Resume();
    void EndTree();
    void StopReader();
    void Release();
    bool ProgramExited() { return Signaled(launched.process.get()); }
    bool OutputEnded() { return Signaled(reader.get()); }
    // A handle never made (a start that failed early) counts as ended.
    bool Signaled(HANDLE handle) {
        return !handle || system.WaitForSingleObject(handle, 0) != WAIT_TIMEOUT;
    }
    bool Finished() { return ProgramExited() && OutputEnded(); }
    void NoteEndIfSeen();
    bool EndSeen() {
        const std::lock_guard<std::mutex> lock(mutex);
        return ended;
    }
    // Ends the tree at once if anything of it still runs, and counts that as a termination.
    void TerminateIfRunning();
    double SecondsUntil(LONGLONG counter) const {
        return static_cast<double>(counter - startCounter) / static_cast<double>(frequency);
    }

    os::ProcessApi& system;
    logging::LogSink& log;
    const std::wstring method;
    const Encoding encoding;
    Launched launched;
    os::ProcessHandle reader;
    OutputBuffer output;
    std::atomic<bool> stopping{false};
    std::atomic<bool> tooLarge{false};
    std::atomic<DWORD> readError{ERROR_SUCCESS};  // a failed read other than the pipe's end
    // Set by the reader once the pipe has ended: the whole output as text, and the bytes given
    // back. Published by `decodedReady` and never changed afterwards.
    std::optional<os::Bstr> decoded;
    std::atomic<bool> decodedReady{false};
    std::atomic<bool> decodeTooLarge{false};
    std::atomic<bool> released{false};  // nobody will ask for the output any more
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

// On the reader thread: everything the pipe brings, straight into the buffer, until every
// writer has closed its end.
void Process::State::ReadUntilEnd() {
    while (!stopping) {
        const OutputBuffer::Room room = output.Reserve(kLeastRead);
        if (room.size == 0) {
            tooLarge = true;
            break;
        }
        DWORD count = 0;
        if (!system.ReadFile(launched.readEnd.get(), room.data, room.size, &count)) {
            const DWORD error = system.GetLastError();
            if (error != ERROR_BROKEN_PIPE && !stopping) readError = error;
            break;
        }
        output.Commit(count);
    }
    if (tooLarge || readError != ERROR_SUCCESS) {
        // Nobody takes the tree's output any more: its writes fail from now on, and it ends.
        launched.readEnd.Close();
        EndTree();
    }
    if (tooLarge) {
        output.Discard();
    } else if (readError == ERROR_SUCCESS && !released) {
        DecodeWhole();
    }
}

// Still on the reader thread, so that a large output's decoding holds up no other client's
// call on the server's thread.
void Process::State::DecodeWhole() {
    try {
        decoded = output.WithBytes([&](std::string_view bytes) { return Decode(encoding, bytes); });
        decodedReady = true;
    } catch (const RunFailure&) {
        decodeTooLarge = true;
    } catch (const std::bad_alloc&) {
        decodeTooLarge = true;
    }
    output.Discard();  // the text holds it all now, or nothing can
}

void Process::State::StartReader() {
    reader.Reset(system.CreateThread(&State::ReaderMain, this));
    if (!reader) throw RunFailure::FromWin32(system, system.GetLastError());
}

void Process::State::Resume() {
    if (system.ResumeThread(launched.thread.get()) == static_cast<DWORD>(-1)) {
        throw RunFailure::FromWin32(system, system.GetLastError());
    }
    launched.thread.Close();
}

// Safe on either thread: the handles stay open until the reader has ended.
void Process::State::EndTree() {
    if (launched.job) {
        system.TerminateJobObject(launched.job.get(), kEndedExitCode);
    } else {
        system.TerminateProcess(launched.process.get(), kEndedExitCode);
    }
}

// The reader ends by itself once the tree has let go of the pipe; a writer outside the job
// (when there is none) could hold it for ever, so after a grace the read is cancelled.
void Process::State::StopReader() {
    if (!reader || system.WaitForSingleObject(reader.get(), kReleaseGrace) != WAIT_TIMEOUT) return;
    stopping = true;
    do {
        // Repeated: a cancel that comes between two reads cancels nothing.
        system.CancelSynchronousIo(reader.get());
    } while (system.WaitForSingleObject(reader.get(), kCancelRetry) == WAIT_TIMEOUT);
}

// Lets the reader go once the tree has ended (TerminateIfRunning first, where it must end);
// afterwards the reader no longer uses this state.
void Process::State::Release() {
    StopReader();
    if (launched.process) system.WaitForSingleObject(launched.process.get(), kReleaseGrace);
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
    EndEntry entry{method, exitCode, timedOutSeen, terminatedSeen, output.Count(), std::nullopt};
    if (tooLarge || decodeTooLarge) {
        entry.failure = RunFailure::OutOfMemory();
    } else if (readError != ERROR_SUCCESS) {
        entry.failure = RunFailure::FromWin32(system, readError);
    }
    LogEnd(log, entry);
}

std::shared_ptr<Process> Process::Start(os::ProcessApi& system, logging::LogSink& log,
                                        std::wstring_view method, const StartOptions& options) {
    LogCommand(log, method, options);
    try {
        auto state = std::make_unique<State>(system, log, method, options.encoding);
        LaunchSuspended(system, options, state->launched);
        if (state->launched.jobRefusal != ERROR_SUCCESS) {
            LogJobRefusal(log, method, RunFailure::FromWin32(system, state->launched.jobRefusal));
        }
        // Until it resumes, the program has run none of its code: a failure here ends it
        // (the state's release) as if it had never started.
        state->StartReader();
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
    state_->Release();
    state_->NoteEndIfSeen();
}

void Process::Abandon() {
    state_->released = true;
    state_->TerminateIfRunning();
}

DWORD Process::ProcessId() const { return state_->launched.processId; }

bool Process::Running() {
    const bool running = !state_->ProgramExited();
    state_->NoteEndIfSeen();
    return running;
}

bool Process::Wait(DWORD milliseconds) {
    const HANDLE ends[] = {state_->launched.process.get(), state_->reader.get()};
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

os::Bstr Process::Output() {
    // Looked at under the buffer's lock: the reader publishes the whole text before it gives
    // the bytes back (under the same lock), so one of the two is always there, and Output never
    // comes back shorter than it was.
    const Encoding& encoding = state_->encoding;
    return state_->output.WithBytes([&](std::string_view bytes) {
        ThrowIfOutputLost();
        if (!state_->decodedReady) return Decode(encoding, bytes);  // still arriving: so far
        try {
            return os::Bstr(state_->decoded->view());
        } catch (const std::bad_alloc&) {
            throw RunFailure::OutOfMemory();
        }
    });
}

// Run asks once, at the end: the reader's text itself, not a copy.
os::Bstr Process::TakeOutput() {
    ThrowIfOutputLost();
    if (state_->decodedReady) {
        return std::exchange(*state_->decoded, os::Bstr());
    }
    return Output();
}

void Process::ThrowIfOutputLost() const {
    if (state_->tooLarge || state_->decodeTooLarge) throw RunFailure::OutOfMemory();
    if (state_->readError != ERROR_SUCCESS) {
        throw RunFailure::FromWin32(state_->system, state_->readError);
    }
}

void Process::Terminate() {
    state_->TerminateIfRunning();
    state_->Release();
    state_->NoteEndIfSeen();
}

double Process::Seconds() const {
    LONGLONG until = 0;
    {
        const std::lock_guard<std::mutex> lock(state_->mutex);
        until = state_->ended ? state_->endCounter : state_->system.QueryPerformanceCounter();
    }
    return state_->SecondsUntil(until);
}

unsigned long long Process::ByteCount() const { return state_->output.Count(); }

RunOutcome Run(os::ProcessApi& system, logging::LogSink& log, const StartOptions& options,
               DWORD timeoutMilliseconds) {
    const std::shared_ptr<Process> process = Process::Start(system, log, L"Run", options);
    RunOutcome outcome;
    outcome.processId = process->ProcessId();
    if (!process->Wait(timeoutMilliseconds)) {
        {
            const std::lock_guard<std::mutex> lock(process->state_->mutex);
            process->state_->timedOut = true;
        }
        process->Terminate();
        outcome.timedOut = true;
    }
    outcome.output = process->TakeOutput();
    if (!process->ExitCode(outcome.exitCode)) outcome.exitCode = kEndedExitCode;
    outcome.seconds = process->Seconds();
    return outcome;
}

os::ProcessApi& RealProcessApi() { return os::RealProcessApi(); }

}  // namespace runner
