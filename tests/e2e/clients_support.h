#pragma once
// What the C++ end-to-end clients share: checks that print one line each, the environment that
// run.sh gives them, the server's debug log, and the list of running server processes.
// Built for 32- and 64-bit Windows, so it needs nothing of the server's own code but its
// RAII types for BSTRs, VARIANTs and interface pointers.

#include "component/ComPtr.h"
#include "os/Bstr.h"
#include "os/Variant.h"

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <tlhelp32.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace clients {

using component::ComPtr;
using os::Bstr;

// ---- checks -----------------------------------------------------------------------------------

// Printable form of a string: non-ASCII and control characters as \uXXXX, long text shortened.
inline std::string Shown(std::wstring_view text) {
    std::string shown;
    const size_t limit = 160;
    for (size_t i = 0; i < text.size() && i < limit; ++i) {
        const wchar_t c = text[i];
        if (c >= 0x20 && c < 0x7F) {
            shown.push_back(static_cast<char>(c));
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04X", static_cast<unsigned>(c));
            shown += escaped;
        }
    }
    if (text.size() > limit) shown += "... (" + std::to_string(text.size()) + " characters)";
    return shown;
}

inline std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

class Checks {
public:
    bool Check(bool condition, const std::string& what) {
        std::printf("%s %s\n", condition ? "ok  " : "FAIL", what.c_str());
        std::fflush(stdout);
        if (!condition) ++failures_;
        return condition;
    }
    bool Status(HRESULT actual, HRESULT expected, const std::string& what) {
        return Check(actual == expected, actual == expected ? what
                                                            : what + ": got " + Hex(actual) +
                                                                  ", expected " + Hex(expected));
    }
    bool Equal(std::wstring_view actual, std::wstring_view expected, const std::string& what) {
        return Check(actual == expected, actual == expected
                                             ? what
                                             : what + ": got [" + Shown(actual) + "], expected [" +
                                                   Shown(expected) + "]");
    }
    bool Equal(long long actual, long long expected, const std::string& what) {
        return Check(actual == expected, actual == expected
                                             ? what
                                             : what + ": got " + std::to_string(actual) +
                                                   ", expected " + std::to_string(expected));
    }
    static void Note(const std::string& text) {
        std::printf("note %s\n", text.c_str());
        std::fflush(stdout);
    }
    // The last line of every client; run.sh treats a client's exit code as its verdict.
    int Finish() const {
        if (failures_ > 0) {
            std::printf("%d check(s) failed\n", failures_);
            return 1;
        }
        std::printf("ALL CHECKS PASSED\n");
        return 0;
    }
    // For a helper process whose output joins its parent's.
    int FinishQuietly(const std::string& who) const {
        std::printf("%s: %d check(s) failed\n", who.c_str(), failures_);
        std::fflush(stdout);
        return failures_ > 0 ? 1 : 0;
    }

private:
    int failures_ = 0;
};

// ---- environment --------------------------------------------------------------------------------

inline std::wstring EnvVar(const wchar_t* name) {
    wchar_t value[1024] = {};
    const DWORD length =
        ::GetEnvironmentVariableW(name, value, static_cast<DWORD>(std::size(value)));
    return length < std::size(value) ? std::wstring(value, length) : std::wstring();
}

inline std::wstring HomeDir() { return EnvVar(L"MORVANE_HOME") + L"\\"; }
inline std::wstring ScratchDir() { return EnvVar(L"MORVANE_SCRATCH") + L"\\"; }
inline std::wstring Fixture(const wchar_t* name) {
    return EnvVar(L"MORVANE_FIXTURES") + L"\\" + name;
}

// A command line that runs the probe fixture with the given verbs.
inline std::wstring Probe(std::wstring_view verbs) {
    return L"\"" + Fixture(L"probe.exe") + L"\" " + std::wstring(verbs);
}

// The Wine version, or empty on Windows.
inline std::string WineVersion() {
    using GetVersionText = const char*(__cdecl*)();
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll");
    const FARPROC found = ntdll ? ::GetProcAddress(ntdll, "wine_get_version") : nullptr;
    // Through void(*)(): the generic function pointer type, which the compiler accepts silently.
    const auto wineGetVersion =
        reinterpret_cast<GetVersionText>(reinterpret_cast<void (*)()>(found));
    return wineGetVersion ? wineGetVersion() : "";
}

// ---- owned handles
// --------------------------------------------------------------------------------

class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~UniqueHandle() {
        if (handle_ && handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ && handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_ = nullptr;
};

inline std::wstring OwnPath() {
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(/*hModule=*/nullptr, path, MAX_PATH);
    return path;
}

// Another client process: this program again, in a helper mode. With `shareStandardHandles` its
// lines join this test's output.
inline UniqueHandle StartThisProgram(const std::wstring& arguments, bool shareStandardHandles = false) {
    std::wstring commandLine = L"\"" + OwnPath() + L"\" " + arguments;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (!::CreateProcessW(/*lpApplicationName=*/nullptr, commandLine.data(),
                          /*lpProcessAttributes=*/nullptr, /*lpThreadAttributes=*/nullptr,
                          /*bInheritHandles=*/shareStandardHandles ? TRUE : FALSE,
                          /*dwCreationFlags=*/0, /*lpEnvironment=*/nullptr,
                          /*lpCurrentDirectory=*/nullptr, &startup, &info)) {
        return UniqueHandle();
    }
    ::CloseHandle(info.hThread);
    return UniqueHandle(info.hProcess);
}

class ComApartment {
public:
    explicit ComApartment(DWORD model = COINIT_APARTMENTTHREADED)
        : hr_(::CoInitializeEx(/*pvReserved=*/nullptr, model)) {}
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    ~ComApartment() {
        if (SUCCEEDED(hr_)) ::CoUninitialize();
    }
    HRESULT status() const { return hr_; }

private:
    HRESULT hr_;
};

// ---- automation values, owned ----------------------------------------------------------------

using os::Variant;

class ExcepInfo {
public:
    ExcepInfo() = default;
    ExcepInfo(const ExcepInfo&) = delete;
    ExcepInfo& operator=(const ExcepInfo&) = delete;
    ~ExcepInfo() { Clear(); }
    EXCEPINFO* get() {
        Clear();
        return &info_;
    }
    const EXCEPINFO& info() const { return info_; }

private:
    void Clear() {
        ::SysFreeString(info_.bstrSource);
        ::SysFreeString(info_.bstrDescription);
        ::SysFreeString(info_.bstrHelpFile);
        info_ = EXCEPINFO{};
    }
    EXCEPINFO info_ = {};
};

// ---- the server's debug log --------------------------------------------------------------------

inline std::wstring LogPath() { return HomeDir() + L"_debug.log"; }

inline std::string ReadLogBytes() {
    UniqueHandle file(::CreateFileW(LogPath().c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, /*hTemplateFile=*/nullptr));
    std::string bytes;
    if (!file.valid()) return bytes;
    char buffer[65536];
    DWORD count = 0;
    while (::ReadFile(file.get(), buffer, sizeof(buffer), &count, /*lpOverlapped=*/nullptr) &&
           count > 0) {
        bytes.append(buffer, count);
    }
    return bytes;
}

// Where the log ends now; EntriesSince reads what was appended after it.
inline size_t LogMark() { return ReadLogBytes().size(); }

inline std::wstring FromAnsi(std::string_view bytes) {
    if (bytes.empty()) return {};
    const int length = static_cast<int>(bytes.size());
    std::wstring text(
        static_cast<size_t>(::MultiByteToWideChar(CP_ACP, 0, bytes.data(), length, nullptr, 0)),
        L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), length, text.data(),
                          static_cast<int>(text.size()));
    return text;
}

// The messages of the entries appended since the mark, without "KelvoraCom: Run Time: <stamp>; ";
// a message that spans lines keeps its line breaks.
inline std::vector<std::wstring> EntriesSince(size_t mark) {
    static constexpr std::string_view kPrefix = "KelvoraCom: Run Time: ";
    const std::string bytes = ReadLogBytes();
    std::vector<std::wstring> entries;
    if (bytes.size() <= mark) return entries;
    std::string_view rest(bytes);
    rest.remove_prefix(mark);
    std::vector<std::string> raw;
    while (!rest.empty()) {
        const size_t end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
        if (line.substr(0, kPrefix.size()) == kPrefix) {
            const size_t cut = line.find("; ");
            raw.emplace_back(line.substr(cut == std::string_view::npos ? line.size() : cut + 2));
        } else if (!raw.empty()) {
            raw.back().append("\r\n").append(line);
        }
    }
    for (const std::string& entry : raw) entries.push_back(FromAnsi(entry));
    return entries;
}

inline bool StartsWith(std::wstring_view text, std::wstring_view start) {
    return text.substr(0, start.size()) == start;
}

// ---- server processes
// -----------------------------------------------------------------------------

inline std::vector<DWORD> ServerProcesses() {
    std::vector<DWORD> ids;
    UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, /*th32ProcessID=*/0));
    if (!snapshot.valid()) return ids;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry)) {
        if (::lstrcmpiW(entry.szExeFile, L"morvaneCom.exe") == 0)
            ids.push_back(entry.th32ProcessID);
    }
    return ids;
}

// Whether every one of the processes has ended (or is gone) within the limit.
inline bool AllEnd(const std::vector<DWORD>& ids, DWORD limitMs) {
    for (const DWORD id : ids) {
        UniqueHandle process(::OpenProcess(SYNCHRONIZE, /*bInheritHandle=*/FALSE, id));
        if (process.valid() && ::WaitForSingleObject(process.get(), limitMs) != WAIT_OBJECT_0)
            return false;
    }
    return true;
}

// Polls until no server process runs; the time it took in milliseconds, or -1 past the limit.
inline long WaitForNoServer(DWORD limitMilliseconds) {
    const ULONGLONG start = ::GetTickCount64();
    for (;;) {
        const ULONGLONG elapsed = ::GetTickCount64() - start;
        if (ServerProcesses().empty()) return static_cast<long>(elapsed);
        if (elapsed > limitMilliseconds) return -1;
        ::Sleep(50);
    }
}

// A 64-bit client reaches the 32-bit server only because it runs in a process of its own.
inline void CheckServerIs32Bit(Checks& checks) {
    const std::vector<DWORD> servers = ServerProcesses();
    bool all32 = !servers.empty();
    for (const DWORD id : servers) {
        UniqueHandle process(
            ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, /*bInheritHandle=*/FALSE, id));
        BOOL wow64 = FALSE;
        all32 = process.valid() && ::IsWow64Process(process.get(), &wow64) && wow64 && all32;
    }
    checks.Check(all32, "the server serving this 64-bit client is a 32-bit process");
}

}  // namespace clients
