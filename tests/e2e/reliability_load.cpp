// Eight client processes at once on one server process, each making many RunCmd2 calls whose
// output carries a token of its own.
#include "tests/e2e/reliability_scenarios.h"
#include "tests/e2e/reliability_support.h"

#include <map>
#include <set>

namespace reliability {

namespace {

constexpr int kWorkers = 8;
constexpr int kCallsPerWorker = 60;
constexpr DWORD kReadyLimitMs = 60000;
constexpr DWORD kRunLimitMs = 150000;
constexpr DWORD kServerEndLimitMs = 30000;

std::wstring TokenOf(int worker, int call) {
    return L"tok-w" + std::to_wstring(worker) + L"-c" + std::to_wstring(call) + L".";
}

// Sizes from a few bytes to more than two reads, so that many calls nest inside others.
size_t SizeOf(int worker, int call) {
    return static_cast<size_t>((worker * 131 + call * 977) % 25000);
}

std::wstring CommandOf(int worker, int call) {
    return ProbeGui(L"out " + TokenOf(worker, call) + L" pattern " +
                    std::to_wstring(SizeOf(worker, call)));
}

std::string OutputOf(int worker, int call) {
    return Utf8(TokenOf(worker, call)) + Pattern(SizeOf(worker, call));
}

struct LogCheck {
    size_t commands = 0;
    size_t returns = 0;
    size_t unexpected = 0;
    size_t wrongReturns = 0;
    size_t duplicates = 0;
    size_t malformed = 0;
    size_t deepestNesting = 0;
};

// Every entry since the mark must be one of the calls' two entries, each exactly once and whole.
LogCheck CheckLogSince(uint64_t mark) {
    std::map<std::string, std::string> commandEntry;      // message -> token
    std::map<std::string, std::pair<int, int>> returnOf;  // token -> call
    for (int worker = 0; worker < kWorkers; ++worker) {
        for (int call = 0; call < kCallsPerWorker; ++call) {
            const std::string token = Utf8(TokenOf(worker, call));
            commandEntry["[RunCmd2] strCmd = " + Ansi(CommandOf(worker, call))] = token;
            returnOf[token] = {worker, call};
        }
    }
    const ParsedLog log = ParseLog(ReadLogFrom(mark));
    LogCheck result;
    result.malformed = log.malformed;
    std::set<std::string> commandsSeen, returnsSeen, running;
    const std::string returnHead = "[RunCmd2] strReturn=";
    for (const Entry& entry : log.entries) {
        if (!LooksLikeStamp(entry.stamp)) ++result.malformed;
        const auto command = commandEntry.find(entry.message);
        if (command != commandEntry.end()) {
            ++result.commands;
            if (!commandsSeen.insert(command->second).second) ++result.duplicates;
            running.insert(command->second);
            result.deepestNesting = std::max(result.deepestNesting, running.size());
            continue;
        }
        if (entry.message.compare(0, returnHead.size(), returnHead) == 0) {
            const std::string text = entry.message.substr(returnHead.size());
            const std::string token = text.substr(0, text.find('.') + 1);
            const auto call = returnOf.find(token);
            if (call == returnOf.end()) {
                ++result.unexpected;
                continue;
            }
            ++result.returns;
            if (!returnsSeen.insert(token).second) ++result.duplicates;
            if (text != OutputOf(call->second.first, call->second.second)) ++result.wrongReturns;
            running.erase(token);
            continue;
        }
        ++result.unexpected;
    }
    return result;
}

struct Worker {
    os::Handle process;
    int number;
};

}  // namespace

// load-worker NUMBER READY GATE: creates the class, tells READY, waits for GATE, then calls.
int LoadWorker(const Arguments& arguments) {
    if (arguments.size() < 3) return 2;
    const int number = std::stoi(arguments[0]);
    Apartment apartment;
    ComPtr<_morvaneCom> server = CreateServer();
    const os::Handle ready =
        OwnHandle(::OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, arguments[1].c_str()));
    const os::Handle gate = OwnHandle(::OpenEventW(SYNCHRONIZE, FALSE, arguments[2].c_str()));
    if (!server || !ready || !gate) return 100;
    ::ReleaseSemaphore(ready.get(), 1, nullptr);
    if (::WaitForSingleObject(gate.get(), kReadyLimitMs) != WAIT_OBJECT_0) return 101;

    int wrong = 0;
    const uint64_t start = NowMs();
    for (int call = 0; call < kCallsPerWorker; ++call) {
        const TextResult result = RunCmd2(*server.get(), CommandOf(number, call), 0);
        const bool right = result.hr == S_OK && Utf8(result.text.view()) == OutputOf(number, call);
        if (!right && ++wrong <= 3) {
            Print("     worker " + std::to_string(number) + " call " + std::to_string(call) +
                  ": status " + Hex(static_cast<unsigned long>(result.hr)) + ", " +
                  std::to_string(result.text.size()) + " characters, not its own output");
        }
    }
    Print("     worker " + std::to_string(number) + ": " + std::to_string(kCallsPerWorker) +
          " calls in " + std::to_string(NowMs() - start) + " ms, " + std::to_string(wrong) +
          " without their own token and output");
    return wrong == 0 ? 0 : 1;
}

int LoadTest(const Arguments&) {
    Check(WaitForNoServer(15000), "no server process runs before the test");
    // Under Wine each client that finds no running server starts one itself, so eight first
    // activations at once start several server processes (Windows starts one). This client
    // starts the server first and lets go of it once the eight hold their objects.
    Apartment apartment;
    ComPtr<_morvaneCom> starter = CreateServer();
    const DWORD pid = WaitForOneServer(5000);
    Check(pid != 0, "a server process runs");
    const std::wstring suffix = std::to_wstring(::GetCurrentProcessId());
    const std::wstring readyName = L"reliability-load-ready-" + suffix;
    const std::wstring gateName = L"reliability-load-gate-" + suffix;
    const os::Handle ready = OwnHandle(::CreateSemaphoreW(nullptr, 0, kWorkers, readyName.c_str()));
    const os::Handle gate = OwnHandle(::CreateEventW(nullptr, /*bManualReset=*/TRUE,
                                                     /*bInitialState=*/FALSE, gateName.c_str()));
    const uint64_t mark = LogSize();

    std::vector<Worker> workers;
    for (int number = 0; number < kWorkers; ++number) {
        const std::wstring command = L"\"" + OwnPath() + L"\" load-worker " +
                                     std::to_wstring(number) + L" " + readyName + L" " + gateName;
        workers.push_back({StartProcess(command), number});
        Check(static_cast<bool>(workers.back().process),
              "client " + std::to_string(number) + " started");
    }
    int readyCount = 0;
    while (readyCount < kWorkers &&
           ::WaitForSingleObject(ready.get(), kReadyLimitMs) == WAIT_OBJECT_0) {
        ++readyCount;
    }
    Check(readyCount == kWorkers, "all " + std::to_string(kWorkers) + " clients hold an object");
    starter = ComPtr<_morvaneCom>();
    const uint64_t start = NowMs();
    ::SetEvent(gate.get());

    // Watch which server processes serve them while they run.
    std::set<DWORD> servers;
    std::vector<HANDLE> waitable;
    for (const Worker& worker : workers) {
        if (worker.process) waitable.push_back(worker.process.get());
    }
    bool allEnded = false;
    while (!allEnded && NowMs() - start < kRunLimitMs) {
        for (DWORD pid : ServerProcesses()) servers.insert(pid);
        allEnded = ::WaitForMultipleObjects(static_cast<DWORD>(waitable.size()), waitable.data(),
                                            /*bWaitAll=*/TRUE, 100) != WAIT_TIMEOUT;
    }
    const uint64_t lastClientEnded = NowMs();
    Check(allEnded, "every client ended within " + std::to_string(kRunLimitMs / 1000) + " s");
    for (const Worker& worker : workers) {
        if (!allEnded) ::TerminateProcess(worker.process.get(), 1);
        DWORD code = 1;
        ::GetExitCodeProcess(worker.process.get(), &code);
        Check(code == 0, "client " + std::to_string(worker.number) +
                             ": every result carries its own token and output (exit code " +
                             std::to_string(code) + ")");
    }
    const int calls = kWorkers * kCallsPerWorker;
    Figure(std::to_string(calls) + " RunCmd2 calls from " + std::to_string(kWorkers) +
           " clients took " + std::to_string(lastClientEnded - start) + " ms");
    Check(servers.size() == 1 && *servers.begin() == pid,
          "one server process served them all (" + std::to_string(servers.size()) + " seen)");

    uint64_t waited = 0;
    const bool ended = WaitForNoServer(kServerEndLimitMs, &waited);
    Check(ended, "the server process ends after the last client");
    Figure("the server ended " + std::to_string(waited) + " ms after the last client");

    const LogCheck log = CheckLogSince(mark);
    Figure("log: " + std::to_string(log.commands) + " strCmd entries, " +
           std::to_string(log.returns) + " strReturn entries, " + std::to_string(log.unexpected) +
           " others, " + std::to_string(log.malformed) + " malformed; calls nested " +
           std::to_string(log.deepestNesting) + " deep at most");
    Check(log.commands == static_cast<size_t>(calls), "the log holds one strCmd entry per call");
    Check(log.returns == static_cast<size_t>(calls), "the log holds one strReturn entry per call");
    Check(log.unexpected == 0 && log.duplicates == 0, "the log holds no other or repeated entry");
    Check(log.malformed == 0 && log.wrongReturns == 0,
          "no entry is torn or interleaved: each strReturn holds exactly its call's output");
    Check(log.deepestNesting > 1, "calls from different clients ran nested in one another");
    return Finish();
}

}  // namespace reliability
