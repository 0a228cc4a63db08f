// reliability.exe SCENARIO [ARGS...]: a client of the registered server that puts it under load,
// faults and bad input. Some scenarios start further copies of this program as extra clients.
#include "tests/e2e/reliability_scenarios.h"
#include "tests/e2e/reliability_support.h"

#include <shellapi.h>

#include <memory>

namespace {

struct Scenario {
    const wchar_t* name;
    int (*run)(const reliability::Arguments&);
};

const Scenario kScenarios[] = {
    {L"load", reliability::LoadTest},
    {L"load-worker", reliability::LoadWorker},
    {L"log-writers", reliability::LogWritersTest},
    {L"log-cold-client", reliability::LogColdClient},
    {L"leaks", reliability::LeaksTest},
    {L"faults", reliability::FaultsTest},
    {L"read-only-log", reliability::ReadOnlyLogTest},
    {L"killed-client", reliability::KilledClientTest},
    {L"killed-client-victim", reliability::KilledClientVictim},
    {L"bad-input", reliability::BadInputTest},
    {L"large-output", reliability::LargeOutputTest},
    {L"pipes", reliability::PipesTest},
    {L"pipes-outer", reliability::PipesOuterClient},
    {L"killed-server", reliability::KilledServerTest},
    {L"killed-server-victim", reliability::KilledServerVictim},
};

reliability::Arguments CommandLineArguments() {
    struct LocalFreeDeleter {
        void operator()(LPWSTR* arguments) const { ::LocalFree(arguments); }
    };
    int count = 0;
    std::unique_ptr<LPWSTR, LocalFreeDeleter> arguments(
        ::CommandLineToArgvW(::GetCommandLineW(), &count));
    reliability::Arguments result;
    for (int i = 1; arguments && i < count; ++i) result.emplace_back(arguments.get()[i]);
    return result;
}

}  // namespace

int main() {
    const reliability::Arguments arguments = CommandLineArguments();
    if (!arguments.empty()) {
        for (const Scenario& scenario : kScenarios) {
            if (arguments[0] == scenario.name) {
                return scenario.run(reliability::Arguments(arguments.begin() + 1, arguments.end()));
            }
        }
    }
    reliability::Print("usage: reliability.exe SCENARIO [ARGS...]; scenarios:");
    for (const Scenario& scenario : kScenarios)
        reliability::Print("  " + reliability::Utf8(scenario.name));
    return 2;
}
