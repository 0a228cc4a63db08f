#pragma once
// The runner: starts a command line hidden, in a job of its own, with standard output and error
// on one pipe (or each on its own) read by the completion pool's few threads, the whole output
// decoded once after its end by the call that first asks for it; standard input the NUL device or a pipe the caller writes; waits on
// the calling thread alone. The class morvaneRunner is built on it.

#include "log/LogSink.h"
#include "os/Bstr.h"

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace os { class ProcessApi; }

namespace runner {

// A failure that reaches the client as an error: a status and a description.
class RunFailure {
public:
    RunFailure(HRESULT status, std::wstring description);
    // Error 5 (0x800A0005) with our own description: bad arguments, unknown encoding, ...
    static RunFailure InvalidArgument(std::wstring description);
    // Error 7 (0x800A0007) "Out of memory".
    static RunFailure OutOfMemory();
    // HRESULT_FROM_WIN32(code) with the system's own message text.
    static RunFailure FromWin32(os::ProcessApi& system, DWORD code);
    HRESULT status() const { return status_; }
    const std::wstring& description() const { return description_; }

private:
    HRESULT status_;
    std::wstring description_;
};

// "[<method>] Error=0x80070002, <description>": a call that failed before anything started.
// The runner logs its own failures; the class logs those it finds in the arguments.
void LogFailure(logging::LogSink& log, std::wstring_view method, const RunFailure& failure);

// How the output bytes become text.
struct Encoding {
    enum class Kind { CodePage, Utf16LittleEndian };
    Kind kind = Kind::CodePage;
    UINT codePage = CP_ACP;
};
// "ansi", "oem", "utf-8", "utf-16" (any case), or a decimal code page number such as "850".
// Throws RunFailure::InvalidArgument for anything else, or a code page the system lacks.
Encoding ParseEncoding(os::ProcessApi& system, std::wstring_view name);
// Decodes the whole output in one piece: zero bytes kept, invalid sequences become U+FFFD (or
// the code page's default character). Throws RunFailure::OutOfMemory when it does not fit.
os::Bstr Decode(const Encoding& encoding, std::string_view bytes);

// A command line that gives the program exactly these arguments under the C runtime's parsing
// rules (arguments[0] is the program). Throws RunFailure::InvalidArgument for an empty list or
// a batch file (.bat, .cmd) as the program.
std::wstring CommandLineFromArguments(const std::vector<std::wstring>& arguments);

// Seconds as given by the client (a Double) to a wait limit: 0 means none (INFINITE).
// Throws RunFailure::InvalidArgument for a negative or NaN value.
DWORD TimeoutFromSeconds(double seconds);
// The same for the grace after a timeout's interrupt: 0 means none (the tree ends at once).
DWORD GraceFromSeconds(double seconds);

// Checks "NAME=value" entries for a program's environment: error 5 (InvalidArgument) for an
// entry without "=" or with an empty name. "NAME=" removes the variable.
void CheckEnvironment(const std::vector<std::wstring>& entries);

struct StartOptions {
    std::wstring commandLine;       // passed exactly, as Unicode
    std::wstring workingDirectory;  // empty: the server's own
    Encoding encoding;
    // Applied over the server's own environment for this program only (names compare without
    // regard to case, as Windows does); "NAME=" removes it. Empty: the server's environment.
    std::vector<std::wstring> environment;
    bool separateErrors = false;    // standard error on a pipe of its own
    // Standard input: the NUL device, or a pipe the caller writes (Start: Write/CloseInput;
    // Run: the inputText, written while the output is read, then closed).
    enum class Input { Nul, Pipe };
    Input input = Input::Nul;
    std::optional<std::wstring> inputText;  // Run only; implies Input::Pipe
};

// The process's events as one reader takes them, each in its turn: every line of the output (and
// of a separate error stream) from the program's first, without its line end, each stream's in
// its order, then once, after the last line, the exit. A reader holds only its places in what the
// process collects anyway for Output and ErrorOutput: however far behind it is, it costs no copy.
struct ProcessEvent {
    enum class Kind {
        Nothing,  // none yet: the process's listener is told when there may be more
        OutputLine,
        ErrorLine,
        Exited,
        Done  // after Exited, or once the process has been let go: nothing ever comes
    };
    Kind kind = Kind::Nothing;
    std::wstring line;  // the line events'
    DWORD exitCode = 0;  // Exited's
};

class EventReader {
public:
    virtual ~EventReader() = default;
    // The next event, without waiting. Text that cannot be held ends this reader's lines (it
    // still hears Exited); never throws.
    virtual ProcessEvent Next() noexcept = 0;
};

// Told when the readers may find something new: bytes, a stream's end, the program's exit. On
// a thread of the runner's or the system's (a reading thread, the system's wait thread): it
// returns at once and never calls a client.
class ProcessListener {
public:
    virtual ~ProcessListener() = default;
    virtual void EventsArrived() noexcept = 0;
};

struct RunOutcome;

// One started program with its whole process tree and its collected output. Its members may be
// called on several threads at once (a Wait on one, Output or Terminate on another); none of them
// holds up another while it waits for the program.
class Process : public std::enable_shared_from_this<Process> {
public:
    // Starts it and returns at once; logs "[<method>] strCmd = ..." (and the working directory
    // when given) through `log`. Throws RunFailure with nothing started (and the failure logged).
    static std::shared_ptr<Process> Start(os::ProcessApi& system, logging::LogSink& log,
                                          std::wstring_view method, const StartOptions& options);
    ~Process();  // ends the tree if it still runs; joins the reader; leaks nothing
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    DWORD ProcessId() const;
    bool Running();  // the program itself has not exited yet
    // True once the program has exited and its output has ended; false at the limit
    // (INFINITE: none), which runs from the call's start whatever other calls do meanwhile.
    // Logs the closing entry (exit code, timed out or not, byte count) the first time it sees
    // the end.
    bool Wait(DWORD milliseconds);
    bool ExitCode(DWORD& code);  // false while the program runs
    os::Bstr Output();           // everything collected so far, decoded; error 7 if too large
    // The separate error stream's everything so far; "" when errors are merged into Output.
    os::Bstr ErrorOutput();
    bool SeparateErrors() const;
    // What arrived since the previous ReadOutput or ReadLine: never the same text twice, nothing
    // lost; "" when nothing is new. Only whole characters (a UTF-8 sequence or a double-byte
    // character cut by a read waits for its rest). An LF right after a line that ReadLine ended
    // at a CR belongs to that line's end and is not given again.
    os::Bstr ReadOutput();
    // The same for the separate error stream; error 5 when errors are merged.
    os::Bstr ReadErrorOutput();
    // The next line of the output without its line end (CR LF, LF or a lone CR end a line),
    // waiting until a whole line has arrived, at most `milliseconds` (INFINITE: no limit). At the
    // output's end the last partial line comes back, then "" (AtEndOfOutput true). Nothing
    // (nullopt) when the limit passed first. Shares its place with ReadOutput.
    std::optional<os::Bstr> ReadLine(DWORD milliseconds);
    // True once the output (standard output, when errors are separate) has ended and
    // everything of it has been read by ReadOutput/ReadLine.
    bool AtEndOfOutput();
    // Standard input, when it is a pipe: the text encoded in the process's encoding. Blocks only
    // the caller while the pipe is full. Error 5 "input is closed" after CloseInput (or with no
    // input pipe); the system's error (0x800700E8, the pipe is being closed, or the like) when
    // the program has ended or closed its input. Never holds the object's lock while it blocks.
    void Write(std::wstring_view text);
    // Ends the input (the program reads its end); logs "[Start] Input closed". Also done by
    // Terminate and by the release. A second call does nothing.
    void CloseInput();
    // `listener` (null: none) is told from now on whenever the readers may find more, and once
    // at once. After the process has been let go (its release, Abandon) it is told nothing.
    // Throws RunFailure when the program's exit cannot be watched.
    void Listen(std::shared_ptr<ProcessListener> listener);
    // A reader from the program's first line, independent of the pull reads and of the other
    // readers. Throws RunFailure::OutOfMemory.
    std::unique_ptr<EventReader> ReadEvents();
    void Terminate();            // ends the whole tree (grandchildren included)
    // Asks the tree to stop and returns without waiting for it (runner/Interrupt.h): Ctrl+C to
    // its consoles, or WM_CLOSE to its windows; logs "[Start] Interrupted". Nothing for a tree
    // that has ended. Throws RunFailure (error 5 for neither a console nor a window).
    void Interrupt();
    // Its owner lets it go: whatever of the tree still runs (the program, or a child that still
    // holds the output) ends now, before the rest of the release.
    void Abandon();
    double Seconds() const;      // since the start, until the end once it has ended
    unsigned long long ByteCount() const;

    struct State;  // the handles, the reader and the collected bytes (runner/Process.cpp)
    explicit Process(std::unique_ptr<State> state);

private:
    class Reader;
    friend RunOutcome Run(os::ProcessApi&, logging::LogSink&, const StartOptions&, DWORD, DWORD);
    os::Bstr TakeOutput();  // the output once, after the end, without copying it
    void ThrowIfOutputLost() const;
    std::unique_ptr<State> state_;
};

struct RunOutcome {
    os::Bstr output;
    os::Bstr errorOutput;  // "" unless errors were separate
    DWORD exitCode = 0;
    bool timedOut = false;
    DWORD processId = 0;
    double seconds = 0;
};
// Start, Wait with the limit, on timeout Terminate (the whole tree), then collect; with a grace,
// the timeout first interrupts the program and ends the tree only if it still runs after the
// grace (TimedOut either way; the exit code the program's own when it stopped in time). With an
// inputText, writes it (encoded) while the output is read, then closes the input, so that neither
// side can fill its pipe and wait for the other. Logs "[Run] ..." entries ("[Run] InputBytes=<n>"
// where input was given, "[Run] Environment = NAME1, NAME2": names only, never values or the
// input's text). Throws RunFailure.
RunOutcome Run(os::ProcessApi& system, logging::LogSink& log, const StartOptions& options,
               DWORD timeoutMilliseconds, DWORD graceMilliseconds = 0);

// The real system's runner layer.
os::ProcessApi& RealProcessApi();

}  // namespace runner
