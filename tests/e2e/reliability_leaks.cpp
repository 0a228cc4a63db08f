// 1000 calls that mix the three members and their failure paths on one server process, with the
// server's handles and memory measured from outside before and after.
#include "tests/e2e/reliability_scenarios.h"
#include "tests/e2e/reliability_support.h"

#include <functional>

namespace reliability {

namespace {

constexpr int kWarmUpCalls = 100;
constexpr int kMeasuredCalls = 1000;
constexpr int kCallsPerEngineState = 100;
// A leaked output string alone would be ~40 KiB per capturing call here, some 6 MiB in all; the
// allowance is for the heap's and Wine's own noise: Wine starts one more thread in the server
// (about 1 MiB) at some point in the first few hundred calls, and then no more (seen over 4000).
constexpr double kMemoryAllowance = 2.0 * 1024 * 1024;

enum class Engine { Missing, Program, NotAProgram };

const wchar_t* NameOf(Engine engine) {
    switch (engine) {
        case Engine::Missing:
            return L"missing";
        case Engine::Program:
            return L"a program";
        case Engine::NotAProgram:
            return L"not a program";
    }
    return L"";
}

bool PutEngine(Engine engine) {
    if (!RemoveFile(EnginePath())) return false;
    switch (engine) {
        case Engine::Missing:
            return true;
        case Engine::Program:
            return ::CopyFileW(FixturePath(L"probe_gui.exe").c_str(), EnginePath().c_str(),
                               FALSE) != FALSE;
        case Engine::NotAProgram:
            return WriteWholeFile(EnginePath(), "plain text, not a program\r\n");
    }
    return false;
}

constexpr HRESULT kOverflow = static_cast<HRESULT>(0x800A0006L);
const std::wstring kFailed = L"failed to execute command";

struct Mix {
    _morvaneCom& server;
    Engine engine = Engine::Missing;
    int call = 0;

    std::wstring Token() const { return L"leak-" + std::to_wstring(call); }
    // The probe's output for a capturing call: the token and 20000 bytes (two reads).
    std::wstring CapturedVerbs() const { return L"out " + Token() + L" pattern 20000"; }
    std::wstring CapturedText() const { return Token() + Widen(Pattern(20000)); }
    std::wstring EngineResult() const {
        switch (engine) {
            case Engine::Missing:
                return EnginePath() + L" file is not exist.";
            case Engine::Program:
                return Token();
            case Engine::NotAProgram:
                return kFailed;
        }
        return L"";
    }

    bool DispatchText(const wchar_t* member, std::vector<VARIANT> arguments,
                      const std::wstring& expected) {
        DispatchResult result;
        Invoke(server, member, std::move(arguments), result);
        return result.hr == S_OK && result.value.vt == VT_BSTR &&
               os::ViewOf(result.value.bstrVal) == expected;
    }
    bool DispatchOverflow(const wchar_t* member, std::vector<VARIANT> arguments) {
        DispatchResult result;
        Invoke(server, member, std::move(arguments), result);
        return result.hr == DISP_E_EXCEPTION && result.scode == kOverflow &&
               result.description == L"Overflow";
    }
};

using Case = std::function<bool(Mix&)>;

// One of each path, taken in turn; every fourth through IDispatch::Invoke, the rest through the
// interface's own slots.
const std::vector<std::pair<const char*, Case>>& Cases() {
    static const std::vector<std::pair<const char*, Case>> cases = {
        {"RunCmd waits for a program that exits with 3",
         [](Mix& m) {
             const BoolResult r = RunCmd(m.server, ProbeGui(L"exit 3"), 0, true);
             return r.hr == S_OK && r.value == VARIANT_TRUE;
         }},
        {"RunCmd of a missing program",
         [](Mix& m) {
             const BoolResult r = RunCmd(m.server, L"no-such-program-here.exe", 0, true);
             return r.hr == S_OK && r.value == VARIANT_FALSE;
         }},
        {"RunCmd with wShowWindow 32768",
         [](Mix& m) {
             const BoolResult r = RunCmd(m.server, ProbeGui(L"exit 0"), 32768, true);
             return r.hr == kOverflow && r.value == VARIANT_FALSE;
         }},
        {"RunCmd2 overflow through Invoke",
         [](Mix& m) {
             const os::Bstr command(ProbeGui(L"exit 0"));
             return m.DispatchOverflow(L"RunCmd2", {BstrArgument(command), LongArgument(-32769)});
         }},
        {"RunCmd without waiting",
         [](Mix& m) {
             const BoolResult r = RunCmd(m.server, ProbeGui(L"exit 0"), 0, false);
             return r.hr == S_OK && r.value == VARIANT_TRUE;
         }},
        {"RunCmd2 captures 20000 bytes",
         [](Mix& m) {
             const TextResult r = RunCmd2(m.server, ProbeGui(m.CapturedVerbs()), 0);
             return r.hr == S_OK && r.text.view() == m.CapturedText();
         }},
        {"RunCmd2 of a missing program",
         [](Mix& m) {
             const TextResult r = RunCmd2(m.server, L"no-such-program-here.exe", 0);
             return r.hr == S_OK && r.text.view() == kFailed;
         }},
        {"RunCmd2 captures through Invoke",
         [](Mix& m) {
             const os::Bstr command(ProbeGui(m.CapturedVerbs()));
             return m.DispatchText(L"RunCmd2", {BstrArgument(command), LongArgument(0)},
                                   m.CapturedText());
         }},
        {"RunCmd2 with wShowWindow -32769",
         [](Mix& m) {
             const TextResult r = RunCmd2(m.server, ProbeGui(L"exit 0"), -32769);
             return r.hr == kOverflow && r.isNull();
         }},
        {"RunCmd2 of an empty command line",
         [](Mix& m) {
             const TextResult r = RunCmd2(m.server, L"", 0);
             return r.hr == S_OK && r.text.view() == kFailed;
         }},
        {"morvane",
         [](Mix& m) {
             const TextResult r = Morvane(m.server, L"out " + m.Token());
             return r.hr == S_OK && r.text.view() == m.EngineResult();
         }},
        {"morvane through Invoke",
         [](Mix& m) {
             const os::Bstr arguments(L"out " + m.Token());
             return m.DispatchText(L"morvane", {BstrArgument(arguments)}, m.EngineResult());
         }},
        {"RunCmd overflow through Invoke",
         [](Mix& m) {
             const os::Bstr command(ProbeGui(L"exit 0"));
             return m.DispatchOverflow(
                 L"RunCmd", {BstrArgument(command), LongArgument(32768), BoolArgument(true)});
         }},
    };
    return cases;
}

struct Tally {
    int calls = 0;
    int wrong = 0;
};

bool RunCalls(Mix& mix, int count, Tally& tally) {
    const auto& cases = Cases();
    for (int i = 0; i < count; ++i, ++mix.call) {
        if (mix.call % kCallsPerEngineState == 0) {
            const Engine next = static_cast<Engine>((mix.call / kCallsPerEngineState) % 3);
            if (!PutEngine(next)) {
                Print("cannot make the engine " + Utf8(NameOf(next)));
                return false;
            }
            mix.engine = next;
        }
        const auto& [what, run] = cases[static_cast<size_t>(mix.call) % cases.size()];
        ++tally.calls;
        if (!run(mix)) {
            if (++tally.wrong <= 5) {
                Print("     call " + std::to_string(mix.call) + " (" + what + ", engine " +
                      Utf8(NameOf(mix.engine)) + ") did not give its documented result");
            }
        }
    }
    return true;
}

struct Snapshot {
    ProcessFigures figures;
    std::vector<HeldHandle> handles;
};

Snapshot Measure(DWORD pid) {
    ::Sleep(300);  // children of the last calls may still be ending
    Snapshot snapshot;
    snapshot.figures = FiguresOf(pid);
    snapshot.handles = HandlesHeldBy(pid, snapshot.figures.handles);
    return snapshot;
}

}  // namespace

// leaks [CALLS]: the number of measured calls, 1000 unless given.
int LeaksTest(const std::vector<std::wstring>& arguments) {
    const int calls = arguments.empty() ? kMeasuredCalls : std::stoi(arguments[0]);
    Apartment apartment;
    Check(WaitForNoServer(15000), "no server process runs before the test");
    ComPtr<_morvaneCom> server = CreateServer();
    if (!server) return Finish();
    const DWORD pid = WaitForOneServer(5000);
    Check(pid != 0, "one server process serves the test");
    if (!pid) return Finish();

    Mix mix{*server.get()};
    Tally warmUp;
    if (!RunCalls(mix, kWarmUpCalls, warmUp)) return Finish();
    const Snapshot before = Measure(pid);

    Tally measured;
    const uint64_t start = NowMs();
    if (!RunCalls(mix, calls, measured)) return Finish();
    const uint64_t elapsed = NowMs() - start;
    const Snapshot after = Measure(pid);
    PutEngine(Engine::Missing);

    Check(warmUp.wrong == 0 && measured.wrong == 0,
          "every one of " + std::to_string(warmUp.calls + measured.calls) +
              " mixed calls gave its documented result (" + std::to_string(measured.wrong) +
              " wrong)");
    Figure(std::to_string(measured.calls) + " calls (" + std::to_string(Cases().size()) +
           " kinds, engine missing / a program / not a program in turns) took " +
           std::to_string(elapsed) + " ms");
    Figure("server before: " + Describe(before.figures));
    Figure("server after:  " + Describe(after.figures));
    if (OnWine()) {
        Figure(
            "Wine's process list reports the size of the handle table, not the handles in use; "
            "the handles are counted by duplicating each handle value out of the server");
    }
    Figure("handles held by the server: " + std::to_string(before.handles.size()) + " before, " +
           std::to_string(after.handles.size()) +
           " after; new ones: " + ExtraHandles(before.handles, after.handles));
    Check(!before.handles.empty(), "the server's handles can be counted from outside");
    Check(after.handles.size() <= before.handles.size(),
          "the server holds no more handles after the calls than before");
    const double growth = static_cast<double>(after.figures.privateBytes) -
                          static_cast<double>(before.figures.privateBytes);
    Figure("private memory growth over the calls: " + Mib(growth) + " (allowance " +
           Mib(kMemoryAllowance) + ")");
    Check(growth < kMemoryAllowance, "the server's private memory is back to where it was");
    return Finish();
}

}  // namespace reliability
