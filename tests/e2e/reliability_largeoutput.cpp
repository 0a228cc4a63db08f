// Outputs at the size limits: 64 MiB comes back whole; an output that a 32-bit process cannot
// hold fails the call cleanly with error 7 and leaves the server serving, with no handle left open.
#include "tests/e2e/reliability_scenarios.h"
#include "tests/e2e/reliability_support.h"

namespace reliability {

namespace {

constexpr size_t kLargeOutput = 64u << 20;
// More than a 32-bit process's whole address space.
constexpr unsigned kFloodMiB = 3072;
constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x800A0007L);

bool SameAsPattern(std::wstring_view text, const std::string& pattern) {
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != static_cast<unsigned char>(pattern[i])) return false;
    }
    return true;
}

void SixtyFourMiB(_morvaneCom& server, DWORD pid) {
    LogSetAside aside;  // a log of 64 MiB would slow every later test that reads the log
    const std::wstring command = ProbeGui(L"pattern " + std::to_wstring(kLargeOutput));
    const std::string pattern = Pattern(kLargeOutput);
    const uint64_t start = NowMs();
    const TextResult result = RunCmd2(server, command, 0);
    const uint64_t elapsed = NowMs() - start;
    Check(result.hr == S_OK && SameAsPattern(result.text.view(), pattern),
          "a 64 MiB output comes back whole and in order (" + std::to_string(result.text.size()) +
              " characters)");
    Figure("64 MiB through RunCmd2 took " + std::to_string(elapsed) + " ms; server " +
           Describe(FiguresOf(pid)));
    const ParsedLog log = ParseLog(ReadLogFrom(0));
    Check(log.malformed == 0 && log.entries.size() == 2 &&
              log.entries[0].message == "[RunCmd2] strCmd = " + Ansi(command) &&
              log.entries[1].message == "[RunCmd2] strReturn=" + pattern,
          "the log holds the command line and the whole 64 MiB output");
}

struct HandleSnapshot {
    ProcessFigures figures;
    std::vector<HeldHandle> handles;
};

HandleSnapshot SnapshotOf(DWORD pid) {
    ::Sleep(300);
    HandleSnapshot snapshot;
    snapshot.figures = FiguresOf(pid);
    snapshot.handles = HandlesHeldBy(pid, snapshot.figures.handles);
    return snapshot;
}

// Once the server has given up reading, the writing child's next write fails (no one else holds
// the pipe's read end) and it ends by itself. One still running after the limit fails the check
// and is ended, so that it does not hold up later tests.
void CheckWritersEnd(const wchar_t* name, const std::string& which) {
    uint64_t waited = 0;
    const bool ended = WaitForNoProcessNamed(name, 5000, &waited);
    Check(ended, "the child of the " + which + " failing call ended by itself (" +
                     std::to_string(waited) + " ms after the call returned)");
    if (!ended) EndProcessesNamed(name);
}

void TooLargeForTheProcess(_morvaneCom& server, DWORD pid) {
    LogSetAside aside;
    // A copy under a name of its own, so that the test watches only the writers it started.
    constexpr wchar_t kWriterName[] = L"reliability_flood.exe";
    const std::wstring writer = ScratchDir() + kWriterName;
    ::CopyFileW(FixturePath(L"probe_gui.exe").c_str(), writer.c_str(), FALSE);
    const std::wstring command = L"\"" + writer + L"\" flood " + std::to_wstring(kFloodMiB);
    const HandleSnapshot before = SnapshotOf(pid);

    uint64_t start = NowMs();
    const TextResult direct = RunCmd2(server, command, 0);
    Figure("the failing call took " + std::to_string(NowMs() - start) +
           " ms; server peak working set " +
           Mib(static_cast<double>(FiguresOf(pid).peakWorkingSet)));
    Check(
        direct.hr == kOutOfMemory && direct.isNull(),
        "an output too large for a 32-bit process fails the call with 0x800A0007 and a null string "
        "(status " +
            Hex(static_cast<unsigned long>(direct.hr)) + ")");
    CheckWritersEnd(kWriterName, "first");
    const HandleSnapshot afterFirst = SnapshotOf(pid);

    const os::Bstr text(command);
    DispatchResult invoked;
    start = NowMs();
    Invoke(server, L"RunCmd2", {BstrArgument(text), LongArgument(0)}, invoked);
    Figure("the same through Invoke took " + std::to_string(NowMs() - start) + " ms");
    Check(invoked.hr == DISP_E_EXCEPTION && invoked.scode == kOutOfMemory &&
              invoked.description == L"Out of memory",
          "through Invoke it reports error 7 \"Out of memory\"");
    CheckWritersEnd(kWriterName, "second");
    const HandleSnapshot afterSecond = SnapshotOf(pid);
    RemoveFile(writer);

    Figure("handles held by the server: " + std::to_string(before.handles.size()) + " before, " +
           std::to_string(afterFirst.handles.size()) + " after the first failing call (new: " +
           ExtraHandles(before.handles, afterFirst.handles) + "), " +
           std::to_string(afterSecond.handles.size()) + " after the second (new: " +
           ExtraHandles(afterFirst.handles, afterSecond.handles) + ")");
    // Under Wine the first call that runs the server out of memory leaves two semaphores, Wine's
    // own wait objects made on first contention; a second such call adds nothing.
    bool onlyWaitObjects = true;
    for (const HeldHandle& handle : afterFirst.handles) {
        bool known = false;
        for (const HeldHandle& old : before.handles) known = known || old.value == handle.value;
        if (!known && handle.type != "Semaphore") onlyWaitObjects = false;
    }
    Check(onlyWaitObjects && afterSecond.handles.size() <= afterFirst.handles.size(),
          "every pipe, process and thread handle of the failing calls was closed");
    Figure("server before: " + Describe(before.figures));
    Figure("server after:  " + Describe(afterSecond.figures));
    const std::vector<std::string> messages = MessagesSince(0);
    const std::string entry = "[RunCmd2] strCmd = " + Ansi(command);
    Check(messages == std::vector<std::string>{entry, entry},
          "the log holds their command lines and nothing about the failures");

    const TextResult next = RunCmd2(server, ProbeGui(L"out next"), 0);
    Check(next.hr == S_OK && next.text.view() == L"next", "the server goes on serving");
}

}  // namespace

int LargeOutputTest(const Arguments&) {
    Apartment apartment;
    Check(WaitForNoServer(15000), "no server process runs before the test");
    ComPtr<_morvaneCom> server = CreateServer();
    if (!server) return Finish();
    const DWORD pid = WaitForOneServer(5000);
    SixtyFourMiB(*server.get(), pid);
    TooLargeForTheProcess(*server.get(), pid);
    Check(WaitForOneServer(1000) == pid && pid != 0, "one server process served all of it");
    return Finish();
}

}  // namespace reliability
