#include "tests/e2e/reliability_support.h"

#include "os/System.h"

#include <winternl.h>

#include <cstdio>
#include <algorithm>
#include <cwchar>
#include <map>

namespace reliability {

namespace {

int gFailures = 0;
constexpr std::string_view kEntryPrefix = "KelvoraCom: Run Time: ";

std::wstring Join(std::wstring_view directory, std::wstring_view name) {
    std::wstring path(directory);
    if (!path.empty() && path.back() != L'\\') path.push_back(L'\\');
    return path.append(name);
}

}  // namespace

// --- Checks and figures ------------------------------------------------------------------------

void Print(const std::string& line) {
    const std::string whole = line + "\n";
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), whole.data(), static_cast<DWORD>(whole.size()),
                &written, /*lpOverlapped=*/nullptr);
}

void Check(bool condition, const std::string& what) {
    if (!condition) ++gFailures;
    Print((condition ? "ok   " : "FAIL ") + what);
}

void Figure(const std::string& what) { Print("     figure: " + what); }

int Finish() {
    if (gFailures > 0) {
        Print(std::to_string(gFailures) + " check(s) failed");
        return 1;
    }
    Print("ALL CHECKS PASSED");
    return 0;
}

std::string Utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    const int needed =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<size_t>(needed), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, result.data(), needed, nullptr, nullptr);
    return result;
}

std::wstring Widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int length = static_cast<int>(utf8.size());
    const int needed = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
    std::wstring result(static_cast<size_t>(needed), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, result.data(), needed);
    return result;
}

std::string Ansi(std::wstring_view text) {
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    const int needed =
        ::WideCharToMultiByte(CP_ACP, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<size_t>(needed), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, text.data(), length, result.data(), needed, nullptr, nullptr);
    return result;
}

std::string Hex(unsigned long value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08lX", value);
    return text;
}

std::string Mib(double bytes) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f MiB", bytes / (1024.0 * 1024.0));
    return text;
}

// --- Environment --------------------------------------------------------------------------------

std::wstring EnvVar(const wchar_t* name) {
    std::wstring value(32768, L'\0');
    const DWORD length =
        ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    value.resize(length < value.size() ? length : 0);
    return value;
}

std::wstring HomeDir() { return Join(EnvVar(L"MORVANE_HOME"), L""); }
std::wstring LogPath() { return HomeDir() + L"_debug.log"; }
std::wstring EnginePath() { return HomeDir() + L"morvane.dll"; }
std::wstring FixturePath(std::wstring_view name) { return Join(EnvVar(L"MORVANE_FIXTURES"), name); }
std::wstring ScratchDir() { return Join(EnvVar(L"MORVANE_SCRATCH"), L""); }

std::wstring Probe(std::wstring_view verbs) {
    return L"\"" + FixturePath(L"probe.exe") + L"\" " + std::wstring(verbs);
}

std::wstring ProbeGui(std::wstring_view verbs) {
    return L"\"" + FixturePath(L"probe_gui.exe") + L"\" " + std::wstring(verbs);
}

std::string Pattern(size_t size) {
    std::string text;
    text.reserve(size + 48);
    for (size_t line = 0; text.size() < size; ++line) {
        text += std::to_string(line);
        text += ":abcdefghijklmnopqrstuvwxyz\n";
    }
    text.resize(size);
    return text;
}

bool OnWine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

uint64_t NowMs() { return ::GetTickCount64(); }

// --- Calls on the server ------------------------------------------------------------------------

Apartment::Apartment() : hr_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
Apartment::~Apartment() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
}

ComPtr<_morvaneCom> CreateServer() {
    ComPtr<_morvaneCom> server;
    const HRESULT hr =
        ::CoCreateInstance(CLSID_morvaneCom, /*pUnkOuter=*/nullptr, CLSCTX_LOCAL_SERVER,
                           IID__morvaneCom, reinterpret_cast<void**>(server.receive()));
    if (FAILED(hr)) {
        Print("cannot create Kelvora.morvaneCom: " + Hex(static_cast<unsigned long>(hr)));
        return {};
    }
    return server;
}

namespace {

os::Bstr ArgumentOf(const wchar_t* text, size_t length) {
    return text ? os::Bstr(std::wstring_view(text, length)) : os::Bstr();
}

}  // namespace

BoolResult RunCmdRaw(_morvaneCom& server, const wchar_t* command, size_t length, long show,
                     bool wait) {
    const os::Bstr argument = ArgumentOf(command, length);
    BoolResult result{E_FAIL, VARIANT_FALSE};
    result.hr =
        server.RunCmd(argument.get(), show, wait ? VARIANT_TRUE : VARIANT_FALSE, &result.value);
    return result;
}

BoolResult RunCmd(_morvaneCom& server, std::wstring_view command, long show, bool wait) {
    return RunCmdRaw(server, command.data(), command.size(), show, wait);
}

TextResult RunCmd2Raw(_morvaneCom& server, const wchar_t* command, size_t length, long show) {
    const os::Bstr argument = ArgumentOf(command, length);
    TextResult result{E_FAIL, os::Bstr()};
    result.hr = server.RunCmd2(argument.get(), show, result.text.receive());
    return result;
}

TextResult RunCmd2(_morvaneCom& server, std::wstring_view command, long show) {
    return RunCmd2Raw(server, command.data(), command.size(), show);
}

TextResult MorvaneRaw(_morvaneCom& server, const wchar_t* arguments, size_t length) {
    const os::Bstr argument = ArgumentOf(arguments, length);
    TextResult result{E_FAIL, os::Bstr()};
    result.hr = server.morvane(argument.get(), result.text.receive());
    return result;
}

TextResult Morvane(_morvaneCom& server, std::wstring_view arguments) {
    return MorvaneRaw(server, arguments.data(), arguments.size());
}

void Invoke(_morvaneCom& server, const wchar_t* member, std::vector<VARIANT> arguments,
            DispatchResult& result) {
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR name = const_cast<LPOLESTR>(member);
    result.hr = server.GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(result.hr)) return;
    // Invoke takes the arguments last to first.
    std::vector<VARIANT> reversed(arguments.rbegin(), arguments.rend());
    DISPPARAMS parameters = {reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    EXCEPINFO exception = {};
    UINT argumentError = 0;
    result.hr = server.Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &parameters,
                              &result.value, &exception, &argumentError);
    if (result.hr == DISP_E_EXCEPTION) {
        result.scode = exception.scode;
        if (exception.bstrSource) result.source = exception.bstrSource;
        if (exception.bstrDescription) result.description = exception.bstrDescription;
    }
    ::SysFreeString(exception.bstrSource);
    ::SysFreeString(exception.bstrDescription);
    ::SysFreeString(exception.bstrHelpFile);
}

VARIANT BstrArgument(const os::Bstr& text) {
    VARIANT value;
    ::VariantInit(&value);
    value.vt = VT_BSTR;
    value.bstrVal = text.get();
    return value;
}

VARIANT LongArgument(long value) {
    VARIANT variant;
    ::VariantInit(&variant);
    variant.vt = VT_I4;
    variant.lVal = value;
    return variant;
}

VARIANT BoolArgument(bool value) {
    VARIANT variant;
    ::VariantInit(&variant);
    variant.vt = VT_BOOL;
    variant.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return variant;
}

// --- The debug log ------------------------------------------------------------------------------

namespace {

os::Handle OpenLogForReading() {
    return OwnHandle(::CreateFileW(LogPath().c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, /*hTemplateFile=*/nullptr));
}

}  // namespace

uint64_t LogSize() {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(LogPath().c_str(), GetFileExInfoStandard, &data)) return 0;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return 0;
    return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::string ReadLogFrom(uint64_t offset) {
    const os::Handle file = OpenLogForReading();
    if (!file) return {};
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(file.get(), &size) || static_cast<uint64_t>(size.QuadPart) <= offset) {
        return {};
    }
    LARGE_INTEGER start;
    start.QuadPart = static_cast<LONGLONG>(offset);
    ::SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN);
    std::string bytes(static_cast<size_t>(size.QuadPart - static_cast<LONGLONG>(offset)), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD read = 0;
        const DWORD chunk =
            static_cast<DWORD>(bytes.size() - done > (1u << 24) ? (1u << 24) : bytes.size() - done);
        if (!::ReadFile(file.get(), bytes.data() + done, chunk, &read, nullptr) || read == 0) break;
        done += read;
    }
    bytes.resize(done);
    return bytes;
}

ParsedLog ParseLog(const std::string& bytes) {
    ParsedLog parsed;
    const std::string boundary = "\r\n" + std::string(kEntryPrefix);
    size_t position = 0;
    if (bytes.compare(0, kEntryPrefix.size(), kEntryPrefix) != 0) {
        const size_t first = bytes.find(boundary);
        if (!bytes.empty()) ++parsed.malformed;  // at offset 0
        if (first == std::string::npos) return parsed;
        position = first + 2;
    }
    while (position < bytes.size()) {
        const size_t next = bytes.find(boundary, position + kEntryPrefix.size());
        const size_t end = next == std::string::npos ? bytes.size() : next + 2;
        const std::string_view piece(bytes.data() + position, end - position);
        position = end;
        const bool closed = piece.size() >= 2 && piece.substr(piece.size() - 2) == "\r\n";
        const std::string_view body = piece.substr(
            kEntryPrefix.size(), piece.size() - kEntryPrefix.size() - (closed ? 2 : 0));
        const size_t cut = body.find("; ");
        if (!closed || cut == std::string_view::npos ||
            body.find(kEntryPrefix) != std::string_view::npos) {
            if (parsed.malformed++ == 0)
                parsed.firstMalformedAt = static_cast<size_t>(piece.data() - bytes.data());
            continue;
        }
        parsed.entries.push_back(
            {std::string(body.substr(0, cut)), std::string(body.substr(cut + 2))});
    }
    return parsed;
}

std::string Excerpt(const std::string& bytes, size_t offset, size_t before, size_t after) {
    const size_t from = offset > before ? offset - before : 0;
    const size_t to = std::min(bytes.size(), offset + after);
    std::string text;
    for (size_t i = from; i < to; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\r')
            text += "\\r";
        else if (c == '\n')
            text += "\\n";
        else if (c < 0x20 || c >= 0x7f)
            text += "\\x" + Hex(c).substr(8);
        else
            text += static_cast<char>(c);
    }
    return "at byte " + std::to_string(offset) + ": ..." + text + "...";
}

std::vector<std::string> MessagesSince(uint64_t mark) {
    std::vector<std::string> messages;
    for (Entry& entry : ParseLog(ReadLogFrom(mark)).entries) {
        messages.push_back(std::move(entry.message));
    }
    return messages;
}

namespace {

std::string Listed(const std::vector<std::string>& messages) {
    std::string text;
    for (const std::string& message : messages) {
        text +=
            "\n       [" + (message.size() > 300 ? message.substr(0, 300) + "..." : message) + "]";
    }
    return text.empty() ? " (none)" : text;
}

}  // namespace

void CheckMessagesSince(uint64_t mark, const std::vector<std::string>& expected,
                        const std::string& what) {
    const std::vector<std::string> actual = MessagesSince(mark);
    Check(actual == expected, what);
    if (actual != expected) {
        Print("     log entries were:" + Listed(actual) + "\n     expected:" + Listed(expected));
    }
}

bool LooksLikeStamp(const std::string& stamp) {
    if (stamp.empty() || stamp[0] < '0' || stamp[0] > '9') return false;
    return stamp.find_first_not_of("0123456789/:.- APM") == std::string::npos;
}

LogSetAside::LogSetAside() : saved_(LogPath() + L".set-aside") {
    ::DeleteFileW(saved_.c_str());
    moved_ = ::MoveFileExW(LogPath().c_str(), saved_.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

LogSetAside::~LogSetAside() {
    RemoveFile(LogPath());
    if (moved_) ::MoveFileExW(saved_.c_str(), LogPath().c_str(), MOVEFILE_REPLACE_EXISTING);
}

// --- Files --------------------------------------------------------------------------------------

bool WriteWholeFile(const std::wstring& path, const std::string& bytes) {
    const os::Handle file =
        OwnHandle(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    DWORD written = 0;
    return ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                       nullptr) &&
           written == bytes.size();
}

bool RemoveFile(const std::wstring& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (::DeleteFileW(path.c_str())) return true;
        if (::GetLastError() == ERROR_FILE_NOT_FOUND) return true;
        ::Sleep(50);  // an engine that has just closed its output may still be ending
    }
    return false;
}

bool FileExists(const std::wstring& path) {
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string ReadWholeFile(const std::wstring& path) {
    const os::Handle file =
        OwnHandle(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    std::string bytes;
    if (!file) return bytes;
    char buffer[4096];
    DWORD count = 0;
    while (::ReadFile(file.get(), buffer, sizeof(buffer), &count, nullptr) && count > 0) {
        bytes.append(buffer, count);
    }
    return bytes;
}

bool WaitForFile(const std::wstring& path, DWORD limitMs) {
    const uint64_t start = NowMs();
    while (!FileExists(path)) {
        if (NowMs() - start >= limitMs) return false;
        ::Sleep(50);
    }
    return true;
}

// --- Processes ----------------------------------------------------------------------------------

os::Handle OwnHandle(HANDLE handle) {
    return os::Handle(os::RealSystem(), handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

os::Handle StartProcess(const std::wstring& commandLine) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    ::SetHandleInformation(startup.hStdOutput, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    ::SetHandleInformation(startup.hStdError, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    std::wstring buffer = commandLine;
    PROCESS_INFORMATION info = {};
    if (!::CreateProcessW(/*lpApplicationName=*/nullptr, buffer.data(),
                          /*lpProcessAttributes=*/nullptr, /*lpThreadAttributes=*/nullptr,
                          /*bInheritHandles=*/TRUE, /*dwCreationFlags=*/0,
                          /*lpEnvironment=*/nullptr, /*lpCurrentDirectory=*/nullptr, &startup,
                          &info)) {
        return OwnHandle(nullptr);
    }
    const os::Handle thread = OwnHandle(info.hThread);
    return OwnHandle(info.hProcess);
}

DWORD SystemCodeForStarting(const std::wstring& commandLine) {
    std::string ansi = Ansi(commandLine);
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (!::CreateProcessA(/*lpApplicationName=*/nullptr, ansi.data(),
                          /*lpProcessAttributes=*/nullptr,
                          /*lpThreadAttributes=*/nullptr, /*bInheritHandles=*/FALSE,
                          /*dwCreationFlags=*/0, /*lpEnvironment=*/nullptr,
                          /*lpCurrentDirectory=*/nullptr, &startup, &info)) {
        return ::GetLastError();
    }
    const os::Handle thread = OwnHandle(info.hThread);
    const os::Handle process = OwnHandle(info.hProcess);
    ::TerminateProcess(process.get(), 1);
    return 0;
}

std::wstring OwnPath() {
    std::wstring path(MAX_PATH * 4, L'\0');
    path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

namespace {

using QuerySystemInformation = NTSTATUS(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

// The system's process list, as NtQuerySystemInformation hands it out.
std::vector<unsigned char> ProcessList() {
    static const auto query = reinterpret_cast<QuerySystemInformation>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    constexpr NTSTATUS kLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        ULONG needed = 0;
        const NTSTATUS status = query(SystemProcessInformation, buffer.data(),
                                      static_cast<ULONG>(buffer.size()), &needed);
        if (status == kLengthMismatch) {
            buffer.resize(needed > buffer.size() ? needed + 4096 : buffer.size() * 2);
            continue;
        }
        if (status < 0) buffer.clear();
        return buffer;
    }
}

template <typename Visit>
void ForEachProcess(Visit&& visit) {
    const std::vector<unsigned char> list = ProcessList();
    size_t offset = 0;
    while (offset + sizeof(SYSTEM_PROCESS_INFORMATION) <= list.size()) {
        const auto* info =
            reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(list.data() + offset);
        visit(*info);
        if (info->NextEntryOffset == 0) break;
        offset += info->NextEntryOffset;
    }
}

}  // namespace

ProcessFigures FiguresOf(DWORD pid) {
    ProcessFigures figures;
    ForEachProcess([&](const SYSTEM_PROCESS_INFORMATION& info) {
        if (reinterpret_cast<ULONG_PTR>(info.UniqueProcessId) != pid) return;
        figures.found = true;
        figures.handles = info.HandleCount;
        figures.threads = info.NumberOfThreads;
        figures.workingSet = info.VirtualMemoryCounters.WorkingSetSize;
        figures.peakWorkingSet = info.VirtualMemoryCounters.PeakWorkingSetSize;
        figures.privateBytes = info.VirtualMemoryCounters.PagefileUsage;
        figures.virtualSize = info.VirtualMemoryCounters.VirtualSize;
    });
    return figures;
}

std::string Describe(const ProcessFigures& figures) {
    return std::to_string(figures.handles) + " handles, " + std::to_string(figures.threads) +
           " threads, private " + Mib(static_cast<double>(figures.privateBytes)) +
           ", working set " + Mib(static_cast<double>(figures.workingSet)) + " (peak " +
           Mib(static_cast<double>(figures.peakWorkingSet)) + "), virtual " +
           Mib(static_cast<double>(figures.virtualSize));
}

namespace {

using QueryObject = NTSTATUS(WINAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);

std::string TypeOf(HANDLE handle) {
    static const auto query = reinterpret_cast<QueryObject>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    alignas(8) unsigned char buffer[1024];
    ULONG needed = 0;
    if (query(handle, ObjectTypeInformation, buffer, sizeof(buffer), &needed) < 0) return "?";
    const auto* type = reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(buffer);
    return Utf8(std::wstring_view(type->TypeName.Buffer, type->TypeName.Length / sizeof(wchar_t)));
}

}  // namespace

std::vector<HeldHandle> HandlesHeldBy(DWORD pid, unsigned long tableSize) {
    std::vector<HeldHandle> held;
    const os::Handle process = OwnHandle(::OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid));
    if (!process) return held;
    // Handle values are multiples of 4; look well past the table size the process list reports
    // (and, where that is the real count, past where sparse values may lie).
    const unsigned long limit = std::max((tableSize + 256) * 4, 1ul << 16);
    for (unsigned long value = 4; value <= limit; value += 4) {
        HANDLE copy = nullptr;
        if (::DuplicateHandle(
                process.get(), reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value)),
                ::GetCurrentProcess(), &copy, 0, /*bInheritHandle=*/FALSE, DUPLICATE_SAME_ACCESS)) {
            const os::Handle owned = OwnHandle(copy);
            held.push_back({value, TypeOf(owned.get())});
        } else if (::GetLastError() != ERROR_INVALID_HANDLE) {
            held.push_back({value, "(not duplicable)"});
        }
    }
    return held;
}

std::string ExtraHandles(const std::vector<HeldHandle>& before,
                         const std::vector<HeldHandle>& after) {
    std::map<std::string, int> extra;
    for (const HeldHandle& handle : after) {
        bool known = false;
        for (const HeldHandle& old : before) {
            if (old.value == handle.value && old.type == handle.type) known = true;
        }
        if (!known) ++extra[handle.type];
    }
    std::string text;
    for (const auto& [type, count] : extra) {
        if (!text.empty()) text += ", ";
        text += type + " " + std::to_string(count);
    }
    return text.empty() ? "none" : text;
}

std::vector<DWORD> ProcessesNamed(const wchar_t* exeName) {
    std::vector<DWORD> pids;
    ForEachProcess([&](const SYSTEM_PROCESS_INFORMATION& info) {
        if (!info.ImageName.Buffer) return;
        const std::wstring image(info.ImageName.Buffer, info.ImageName.Length / sizeof(wchar_t));
        const size_t slash = image.find_last_of(L"\\/");
        const std::wstring name = slash == std::wstring::npos ? image : image.substr(slash + 1);
        if (::lstrcmpiW(name.c_str(), exeName) == 0) {
            pids.push_back(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(info.UniqueProcessId)));
        }
    });
    return pids;
}

bool WaitForNoProcessNamed(const wchar_t* exeName, DWORD limitMs, uint64_t* waitedMs) {
    const uint64_t start = NowMs();
    for (;;) {
        const bool gone = ProcessesNamed(exeName).empty();
        const uint64_t waited = NowMs() - start;
        if (gone || waited >= limitMs) {
            if (waitedMs) *waitedMs = waited;
            return gone;
        }
        ::Sleep(50);
    }
}

int EndProcessesNamed(const wchar_t* exeName) {
    int ended = 0;
    for (DWORD pid : ProcessesNamed(exeName)) {
        const os::Handle process =
            OwnHandle(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
        if (process && ::TerminateProcess(process.get(), 1)) {
            ::WaitForSingleObject(process.get(), 5000);
            ++ended;
        }
    }
    return ended;
}

std::vector<DWORD> ServerProcesses() { return ProcessesNamed(L"morvaneCom.exe"); }

bool WaitForNoServer(DWORD limitMs, uint64_t* waitedMs) {
    const uint64_t start = NowMs();
    for (;;) {
        const bool gone = ServerProcesses().empty();
        const uint64_t waited = NowMs() - start;
        if (gone || waited >= limitMs) {
            if (waitedMs) *waitedMs = waited;
            return gone;
        }
        ::Sleep(100);
    }
}

DWORD WaitForOneServer(DWORD limitMs) {
    const uint64_t start = NowMs();
    for (;;) {
        const std::vector<DWORD> servers = ServerProcesses();
        if (servers.size() == 1) return servers.front();
        if (NowMs() - start >= limitMs) return 0;
        ::Sleep(50);
    }
}

}  // namespace reliability
