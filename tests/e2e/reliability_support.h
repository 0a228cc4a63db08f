#pragma once
// What the reliability clients share: checks and printed figures, the test environment, calls on
// the server, the debug log read back as entries, and what can be seen of the server process from
// outside it.

#include "component/ComPtr.h"
#include "component/morvaneCom_h.h"
#include "os/Bstr.h"
#include "os/Handle.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace reliability {

using component::ComPtr;

// --- Checks and figures ------------------------------------------------------------------------
// One line per check or figure, written whole: several client processes share one output file.
void Print(const std::string& line);
void Check(bool condition, const std::string& what);
void Figure(const std::string& what);
// Prints the summary line that the harness looks for; the process's exit code.
int Finish();

std::string Utf8(std::wstring_view text);
std::wstring Widen(std::string_view utf8);
std::string Ansi(std::wstring_view text);  // the system ANSI code page, as the server writes it
std::string Hex(unsigned long value);
std::string Mib(double bytes);  // "12.3 MiB"

// --- Environment --------------------------------------------------------------------------------
std::wstring EnvVar(const wchar_t* name);
std::wstring HomeDir();  // the registered server's directory, with a trailing backslash
std::wstring LogPath();
std::wstring EnginePath();
std::wstring FixturePath(std::wstring_view name);
std::wstring ScratchDir();  // with a trailing backslash
// A command line that runs the probe fixture (or probe_gui) with the given verbs.
std::wstring Probe(std::wstring_view verbs);
std::wstring ProbeGui(std::wstring_view verbs);
// The bytes that the probe's "pattern N" verb writes.
std::string Pattern(size_t size);
bool OnWine();
uint64_t NowMs();

// --- Calls on the server ------------------------------------------------------------------------
class Apartment {
public:
    Apartment();
    ~Apartment();
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;
    bool ok() const { return SUCCEEDED(hr_); }

private:
    HRESULT hr_;
};

// The class created out of process; an empty pointer (with the reason printed) if that fails.
ComPtr<_morvaneCom> CreateServer();

struct BoolResult {
    HRESULT hr;
    VARIANT_BOOL value;
};
struct TextResult {
    HRESULT hr;
    os::Bstr text;
    bool isNull() const { return text.get() == nullptr; }
};
BoolResult RunCmd(_morvaneCom& server, std::wstring_view command, long show, bool wait);
// A null BSTR is passed when command is nullptr.
BoolResult RunCmdRaw(_morvaneCom& server, const wchar_t* command, size_t length, long show,
                     bool wait);
TextResult RunCmd2(_morvaneCom& server, std::wstring_view command, long show);
TextResult RunCmd2Raw(_morvaneCom& server, const wchar_t* command, size_t length, long show);
TextResult Morvane(_morvaneCom& server, std::wstring_view arguments);
TextResult MorvaneRaw(_morvaneCom& server, const wchar_t* arguments, size_t length);

// A call through IDispatch::Invoke by member name: under Wine only this path carries the error
// description across processes.
struct DispatchResult {
    HRESULT hr = E_FAIL;
    VARIANT value;        // owned; cleared by the destructor
    std::wstring source;  // from EXCEPINFO when hr is DISP_E_EXCEPTION
    std::wstring description;
    HRESULT scode = S_OK;  // EXCEPINFO's status
    DispatchResult() { ::VariantInit(&value); }
    ~DispatchResult() { ::VariantClear(&value); }
    DispatchResult(const DispatchResult&) = delete;
    DispatchResult& operator=(const DispatchResult&) = delete;
};
// Arguments in the member's order; each given as a VARIANT that stays owned by the caller.
void Invoke(_morvaneCom& server, const wchar_t* member, std::vector<VARIANT> arguments,
            DispatchResult& result);
VARIANT BstrArgument(const os::Bstr& text);  // borrows text
VARIANT LongArgument(long value);
VARIANT BoolArgument(bool value);

// --- The debug log ------------------------------------------------------------------------------
uint64_t LogSize();
std::string ReadLogFrom(uint64_t offset);

struct Entry {
    std::string stamp;
    std::string message;  // continuation lines kept, joined by their CR LF
};
struct ParsedLog {
    std::vector<Entry> entries;
    size_t malformed = 0;  // pieces that are not "KelvoraCom: Run Time: <stamp>; <message>" CR LF
    size_t firstMalformedAt = 0;  // byte offset of the first such piece
};
// A short, printable excerpt of log bytes around an offset, for a failure's evidence.
std::string Excerpt(const std::string& bytes, size_t offset, size_t before = 120,
                    size_t after = 200);
// Splits log bytes into entries: each begins with the prefix at the start of a line and runs to
// the CR LF before the next such line.
ParsedLog ParseLog(const std::string& bytes);
// The messages since a mark, in order.
std::vector<std::string> MessagesSince(uint64_t mark);
// Checks that the entries since the mark are exactly the expected messages, in order; prints both
// lists when they differ.
void CheckMessagesSince(uint64_t mark, const std::vector<std::string>& expected,
                        const std::string& what);
// A stamp as the locale's general date form can render it: date, a space, time.
bool LooksLikeStamp(const std::string& stamp);

// Moves the log aside for the length of a test that fills it with tens of MiB, and puts it back:
// later tests read the log whole.
class LogSetAside {
public:
    LogSetAside();
    ~LogSetAside();
    LogSetAside(const LogSetAside&) = delete;
    LogSetAside& operator=(const LogSetAside&) = delete;

private:
    std::wstring saved_;
    bool moved_ = false;
};

// --- Files --------------------------------------------------------------------------------------
bool WriteWholeFile(const std::wstring& path, const std::string& bytes);
bool RemoveFile(const std::wstring& path);  // retries while the file is still in use
bool FileExists(const std::wstring& path);
std::string ReadWholeFile(const std::wstring& path);  // "" when it cannot be read
bool WaitForFile(const std::wstring& path, DWORD limitMs);

// --- Processes ----------------------------------------------------------------------------------
os::Handle OwnHandle(HANDLE handle);
// Starts a command line with this process's standard handles; an empty handle if it fails.
os::Handle StartProcess(const std::wstring& commandLine);
std::wstring OwnPath();  // this executable
// The system's last-error code for starting this command line as the server does (ANSI, whole
// line, no application name); 0 if it starts (it is then ended at once).
DWORD SystemCodeForStarting(const std::wstring& commandLine);

// What the system's process list tells about one process (NtQuerySystemInformation). Under Wine,
// GetProcessHandleCount on another process returns 0; this list has the real count.
struct ProcessFigures {
    bool found = false;
    unsigned long handles = 0;
    unsigned long threads = 0;
    uint64_t workingSet = 0;
    uint64_t peakWorkingSet = 0;
    uint64_t privateBytes = 0;  // the page-file usage column (Wine: resident anonymous memory)
    uint64_t virtualSize = 0;
};
ProcessFigures FiguresOf(DWORD pid);
std::string Describe(const ProcessFigures& figures);
// The handles another process holds, found by duplicating each possible handle value out of it:
// value and object type. The process list's count under Wine is the size of the handle table
// (it grows in steps), so this is the exact count there.
struct HeldHandle {
    unsigned long value;
    std::string type;
};
std::vector<HeldHandle> HandlesHeldBy(DWORD pid, unsigned long tableSize);
// "Event 2, File 1" for the handles in after that are not in before.
std::string ExtraHandles(const std::vector<HeldHandle>& before,
                         const std::vector<HeldHandle>& after);
std::vector<DWORD> ProcessesNamed(const wchar_t* exeName);
// Waits until no process of that name runs; false when one still does after the limit.
bool WaitForNoProcessNamed(const wchar_t* exeName, DWORD limitMs, uint64_t* waitedMs = nullptr);
// Ends every process of that name (cleaning up after a failed check); how many it ended.
int EndProcessesNamed(const wchar_t* exeName);
std::vector<DWORD> ServerProcesses();
// Waits until no server process runs; false when one is still there after the limit.
bool WaitForNoServer(DWORD limitMs, uint64_t* waitedMs = nullptr);
// Waits (up to the limit) for a single server process and returns its id, or 0.
DWORD WaitForOneServer(DWORD limitMs);

}  // namespace reliability
