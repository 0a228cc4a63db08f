#include "log/DebugLog.h"

#include "os/Text.h"

#include <new>
#include <stdexcept>

namespace logging {

namespace {

constexpr std::wstring_view kEntryPrefix = L"KelvoraCom: Run Time: ";
constexpr std::wstring_view kLogFileName = L"_debug.log";
constexpr std::string_view kLineEnd = "\r\n";

struct EntryStart {
    std::wstring path;
    std::wstring timestamp;
};

EntryStart BeginEntry(os::System& system) {
    EntryStart start;
    start.path = HomeDir(system) + std::wstring(kLogFileName);
    start.timestamp = os::GeneralDateText(system.LocalNow());
    return start;
}

std::wstring EntryHead(const EntryStart& start, std::wstring_view message) {
    return os::Concat({kEntryPrefix, start.timestamp, L"; ", message});
}

}  // namespace

std::wstring HomeDir(os::System& system) {
    std::wstring path = system.ModulePath();
    path.erase(path.find_last_of(L'\\') + 1);  // keeps the drive root's own backslash
    if (path.empty() || path.back() != L'\\') path.push_back(L'\\');
    return path;
}

void DebugLog::Write(std::wstring_view message) {
    const EntryStart start = BeginEntry(system_);
    try {
        std::string entry = os::ToAnsi(system_.AnsiCodePage(), EntryHead(start, message));
        entry.append(kLineEnd);
        system_.AppendToFile(start.path, entry.data(), entry.size());
    } catch (const std::bad_alloc&) {
        // The entry is lost; the method that logs carries on.
    } catch (const std::length_error&) {
        // Too long for a string: lost all the same.
    }
}

void DebugLog::WriteWithAnsiTail(std::wstring_view head, std::string& ansiTail) {
    const EntryStart start = BeginEntry(system_);
    try {
        // Built inside the tail's own buffer: the tail can be tens of MiB.
        ansiTail.insert(0, os::ToAnsi(system_.AnsiCodePage(), EntryHead(start, head)));
        ansiTail.append(kLineEnd);
        system_.AppendToFile(start.path, ansiTail.data(), ansiTail.size());
    } catch (const std::bad_alloc&) {
        // The entry is lost; the method that logs carries on.
    } catch (const std::length_error&) {
        // Too long for a string: lost all the same.
    }
}

}  // namespace logging
