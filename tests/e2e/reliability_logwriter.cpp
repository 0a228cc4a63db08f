// reliability_logwriter.exe NUMBER GATE STOP: a second process that appends to _debug.log through
// the server's own log writer. Copied beside the server, it writes to the same file. It waits for
// GATE, then appends entries until STOP is set (at most kMostEntries); its exit code is the count.
#include "log/DebugLog.h"
#include "os/Handle.h"
#include "os/System.h"
#include "tests/e2e/reliability_writer_entries.h"

#include <shellapi.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kMostEntries = 2000;
constexpr DWORD kPauseMs = 5;  // keeps the log from growing past a few tens of MiB

std::vector<std::wstring> Arguments() {
    struct LocalFreeDeleter {
        void operator()(LPWSTR* arguments) const { ::LocalFree(arguments); }
    };
    int count = 0;
    std::unique_ptr<LPWSTR, LocalFreeDeleter> arguments(
        ::CommandLineToArgvW(::GetCommandLineW(), &count));
    std::vector<std::wstring> result;
    for (int i = 1; arguments && i < count; ++i) result.emplace_back(arguments.get()[i]);
    return result;
}

std::wstring Widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

}  // namespace

int main() {
    const std::vector<std::wstring> arguments = Arguments();
    if (arguments.size() < 3) return -1;
    const int number = std::stoi(arguments[0]);
    os::System& system = os::RealSystem();
    const os::Handle gate(system, ::OpenEventW(SYNCHRONIZE, FALSE, arguments[1].c_str()));
    const os::Handle stop(system, ::OpenEventW(SYNCHRONIZE, FALSE, arguments[2].c_str()));
    if (!gate || !stop || ::WaitForSingleObject(gate.get(), 60000) != WAIT_OBJECT_0) return -1;

    logging::DebugLog log(system);
    int entry = 0;
    for (; entry < kMostEntries && ::WaitForSingleObject(stop.get(), 0) == WAIT_TIMEOUT; ++entry) {
        // Both ways the server writes: a whole message, and a head with an ANSI tail.
        const std::string head = reliability::WriterHead(number, entry);
        std::string body = reliability::WriterBody(number, entry);
        if (entry % 2 == 0) {
            log.Write(Widen(head + body));
        } else {
            log.WriteWithAnsiTail(Widen(head), body);
        }
        ::Sleep(kPauseMs);
    }
    return entry;
}
