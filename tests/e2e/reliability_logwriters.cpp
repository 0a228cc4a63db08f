// Several processes append to one _debug.log at once. First the server, busy with RunCmd2 calls
// whose large outputs it logs, and six writer processes that use the server's own log code from
// the server's directory; then several server processes, as Wine starts them when clients create
// the class at the same moment. No entry may be lost, repeated, torn or mixed with another.
#include "tests/e2e/reliability_scenarios.h"
#include "tests/e2e/reliability_support.h"
#include "tests/e2e/reliability_writer_entries.h"

#include <cstdio>
#include <map>
#include <set>

namespace reliability {

namespace {

constexpr int kWriters = 6;
constexpr int kServerCalls = 25;
constexpr size_t kServerOutput = 100000;
constexpr DWORD kWriterLimitMs = 60000;
constexpr int kColdClients = 6;
constexpr int kColdCalls = 8;
constexpr size_t kColdOutput = 200000;
constexpr DWORD kColdLimitMs = 90000;

std::wstring ServerCommand(int call) {
    return ProbeGui(L"out srv-" + std::to_wstring(call) + L". pattern " +
                    std::to_wstring(kServerOutput));
}

std::string ServerOutput(int call) {
    return "srv-" + std::to_string(call) + "." + Pattern(kServerOutput);
}

struct Tally {
    std::vector<int> nextOfWriter = std::vector<int>(kWriters, 0);
    int writerEntries = 0;
    int outOfOrder = 0;
    int wrongWriterEntries = 0;
    int serverCommands = 0;
    int serverReturns = 0;
    int other = 0;
};

void Classify(const std::string& message, Tally& tally) {
    int writer = -1;
    int entry = -1;
    if (std::sscanf(message.c_str(), "[writer %d] entry %d ", &writer, &entry) == 2 &&
        writer >= 0 && writer < kWriters && entry >= 0) {
        ++tally.writerEntries;
        if (message != WriterHead(writer, entry) + WriterBody(writer, entry))
            ++tally.wrongWriterEntries;
        if (entry != tally.nextOfWriter[static_cast<size_t>(writer)]) ++tally.outOfOrder;
        tally.nextOfWriter[static_cast<size_t>(writer)] = entry + 1;
        return;
    }
    for (int call = 0; call < kServerCalls; ++call) {
        if (message == "[RunCmd2] strCmd = " + Ansi(ServerCommand(call))) {
            ++tally.serverCommands;
            return;
        }
        if (message == "[RunCmd2] strReturn=" + ServerOutput(call)) {
            ++tally.serverReturns;
            return;
        }
    }
    ++tally.other;
}

void KeepForInspection(const std::string& bytes, const ParsedLog& log, const wchar_t* name) {
    if (!log.malformed) return;
    Print("     first malformed piece " + Excerpt(bytes, log.firstMalformedAt));
    const std::wstring kept = ScratchDir() + name;
    WriteWholeFile(kept, bytes);
    Print("     the whole log is kept as " + Utf8(kept));
}

void WritersBesideTheServer(_morvaneCom& server) {
    const std::wstring writerPath = HomeDir() + L"reliability_logwriter.exe";
    Check(::CopyFileW(FixturePath(L"reliability_logwriter.exe").c_str(), writerPath.c_str(),
                      FALSE) != FALSE,
          "the log writer sits beside the server");
    {
        // A log of its own: the test reads it whole, and its tens of MiB must not stay behind.
        LogSetAside aside;
        const std::wstring suffix = std::to_wstring(::GetCurrentProcessId());
        const std::wstring gateName = L"reliability-writers-gate-" + suffix;
        const std::wstring stopName = L"reliability-writers-stop-" + suffix;
        const os::Handle gate = OwnHandle(::CreateEventW(nullptr, TRUE, FALSE, gateName.c_str()));
        const os::Handle stop = OwnHandle(::CreateEventW(nullptr, TRUE, FALSE, stopName.c_str()));
        std::vector<os::Handle> writers;
        for (int number = 0; number < kWriters; ++number) {
            writers.push_back(StartProcess(L"\"" + writerPath + L"\" " + std::to_wstring(number) +
                                           L" " + gateName + L" " + stopName));
        }
        ::Sleep(500);  // all of them waiting at the gate
        ::SetEvent(gate.get());

        int rightResults = 0;
        for (int call = 0; call < kServerCalls; ++call) {
            const TextResult result = RunCmd2(server, ServerCommand(call), 0);
            if (result.hr == S_OK && Ansi(result.text.view()) == ServerOutput(call)) ++rightResults;
        }
        ::SetEvent(stop.get());
        Check(rightResults == kServerCalls, "the server's calls returned their outputs meanwhile");

        int written = 0;
        std::vector<int> counts;
        for (const os::Handle& writer : writers) {
            DWORD code = 0;
            const bool ended =
                writer && ::WaitForSingleObject(writer.get(), kWriterLimitMs) == WAIT_OBJECT_0;
            if (ended) ::GetExitCodeProcess(writer.get(), &code);
            counts.push_back(static_cast<int>(code));
            written += static_cast<int>(code);
        }
        Check(written > kWriters * 20, "the writers appended entries while the server logged");

        const std::string bytes = ReadLogFrom(0);
        const ParsedLog log = ParseLog(bytes);
        Tally tally;
        for (const Entry& entry : log.entries) Classify(entry.message, tally);
        std::string perWriter;
        for (int count : counts)
            perWriter += (perWriter.empty() ? "" : "/") + std::to_string(count);
        Figure("log of " + Mib(static_cast<double>(bytes.size())) + ": " +
               std::to_string(tally.writerEntries) + " writer entries (" + perWriter +
               " per process), " + std::to_string(tally.serverCommands + tally.serverReturns) +
               " server entries, " + std::to_string(tally.other) + " others, " +
               std::to_string(log.malformed) + " malformed");
        Check(tally.writerEntries == written, "every writer entry is in the log, once");
        bool allThere = true;
        for (int number = 0; number < kWriters; ++number) {
            if (tally.nextOfWriter[static_cast<size_t>(number)] !=
                counts[static_cast<size_t>(number)])
                allThere = false;
        }
        Check(allThere && tally.outOfOrder == 0,
              "each writer's entries are there in the order written");
        Check(tally.serverCommands == kServerCalls && tally.serverReturns == kServerCalls,
              "every server entry is in the log, once");
        Check(log.malformed == 0 && tally.wrongWriterEntries == 0 && tally.other == 0,
              "no entry is torn or mixed with another");
        KeepForInspection(bytes, log, L"reliability-log-writers.log");
    }
    RemoveFile(writerPath);
}

std::wstring ColdCommand(int client, int call) {
    return ProbeGui(L"out cold-" + std::to_wstring(client) + L"-" + std::to_wstring(call) +
                    L". pattern " + std::to_wstring(kColdOutput));
}

std::string ColdOutput(int client, int call) {
    return "cold-" + std::to_string(client) + "-" + std::to_string(call) + "." +
           Pattern(kColdOutput);
}

// How many server processes come up is Wine's timing; the log must be whole whatever it is.
void ServersStartedTogether() {
    Check(WaitForNoServer(15000), "no server process runs before the clients start together");
    LogSetAside aside;
    const std::wstring gateName = L"reliability-cold-" + std::to_wstring(::GetCurrentProcessId());
    const os::Handle gate = OwnHandle(::CreateEventW(nullptr, TRUE, FALSE, gateName.c_str()));
    std::vector<os::Handle> clients;
    for (int number = 0; number < kColdClients; ++number) {
        clients.push_back(StartProcess(L"\"" + OwnPath() + L"\" log-cold-client " +
                                       std::to_wstring(number) + L" " + gateName));
    }
    ::Sleep(1000);  // all of them waiting at the gate
    ::SetEvent(gate.get());

    std::set<DWORD> servers;
    std::vector<HANDLE> waitable;
    for (const os::Handle& client : clients) {
        if (client) waitable.push_back(client.get());
    }
    const uint64_t start = NowMs();
    bool ended = false;
    while (!ended && NowMs() - start < kColdLimitMs) {
        for (DWORD pid : ServerProcesses()) servers.insert(pid);
        ended = ::WaitForMultipleObjects(static_cast<DWORD>(waitable.size()), waitable.data(), TRUE,
                                         50) != WAIT_TIMEOUT;
    }
    int rightClients = 0;
    for (const os::Handle& client : clients) {
        DWORD code = 1;
        if (!ended) ::TerminateProcess(client.get(), 1);
        ::GetExitCodeProcess(client.get(), &code);
        if (code == 0) ++rightClients;
    }
    Check(rightClients == kColdClients, "every client got its own outputs");

    std::map<std::string, int> expected;
    for (int client = 0; client < kColdClients; ++client) {
        for (int call = 0; call < kColdCalls; ++call) {
            ++expected["[RunCmd2] strCmd = " + Ansi(ColdCommand(client, call))];
            ++expected["[RunCmd2] strReturn=" + ColdOutput(client, call)];
        }
    }
    const std::string bytes = ReadLogFrom(0);
    const ParsedLog log = ParseLog(bytes);
    int others = 0;
    for (const Entry& entry : log.entries) {
        const auto found = expected.find(entry.message);
        if (found == expected.end()) {
            ++others;
        } else {
            --found->second;
        }
    }
    int missing = 0;
    for (const auto& [message, count] : expected) missing += count > 0 ? count : 0;
    Figure(std::to_string(kColdClients) + " clients that created the class at once: " +
           std::to_string(servers.size()) + " server process(es) ran while they called" +
           (OnWine()
                ? " (under Wine a client that finds no server registered yet starts one itself)"
                : ""));
    Figure("log of " + Mib(static_cast<double>(bytes.size())) + ": " +
           std::to_string(log.entries.size()) + " entries, " + std::to_string(missing) +
           " missing, " + std::to_string(others) + " others, " + std::to_string(log.malformed) +
           " malformed");
    Check(missing == 0 && others == 0 && log.malformed == 0,
          "every server entry is in the log once and whole");
    KeepForInspection(bytes, log, L"reliability-log-servers.log");
}

}  // namespace

// log-cold-client NUMBER GATE: creates the class when GATE is set, together with the others.
int LogColdClient(const Arguments& arguments) {
    if (arguments.size() < 2) return 2;
    const int number = std::stoi(arguments[0]);
    const os::Handle gate = OwnHandle(::OpenEventW(SYNCHRONIZE, FALSE, arguments[1].c_str()));
    if (!gate || ::WaitForSingleObject(gate.get(), 60000) != WAIT_OBJECT_0) return 100;
    Apartment apartment;
    ComPtr<_morvaneCom> server = CreateServer();
    if (!server) return 101;
    int wrong = 0;
    for (int call = 0; call < kColdCalls; ++call) {
        const TextResult result = RunCmd2(*server.get(), ColdCommand(number, call), 0);
        if (result.hr != S_OK || Ansi(result.text.view()) != ColdOutput(number, call)) ++wrong;
    }
    return wrong;
}

int LogWritersTest(const Arguments&) {
    {
        Apartment apartment;
        Check(WaitForNoServer(15000), "no server process runs before the test");
        ComPtr<_morvaneCom> server = CreateServer();
        if (!server) return Finish();
        WritersBesideTheServer(*server.get());
    }
    ServersStartedTogether();
    return Finish();
}

}  // namespace reliability
