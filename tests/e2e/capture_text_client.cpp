// RunCmd2's text where a script cannot look (Wine's VBScript has no AscW/ChrW): zero bytes in
// the output, and double-byte characters of the ANSI code page. Early-bound through the
// generated interface header, against the registered server.
//   capture_text_client zeros   a zero byte comes back as U+0000, wherever it falls
//   capture_text_client cp932   run in code page 932 (LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8, with a
//                               server started in it): a character split across two reads of
//                               10000 bytes comes back whole, and the log keeps its bytes
#include "component/ComPtr.h"
#include "component/morvaneCom_h.h"
#include "os/Bstr.h"

#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <iterator>
#include <memory>
#include <string>

namespace {

using component::ComPtr;
using os::Bstr;

int gFailures = 0;

// Non-ASCII and control characters as \uXXXX; long text shortened.
std::string Shown(std::wstring_view text) {
    constexpr size_t kLimit = 120;
    std::string shown;
    for (size_t i = 0; i < text.size() && i < kLimit; ++i) {
        const wchar_t c = text[i];
        if (c >= 0x20 && c < 0x7F) {
            shown.push_back(static_cast<char>(c));
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04X", static_cast<unsigned>(c));
            shown += escaped;
        }
    }
    if (text.size() > kLimit) shown += "... (" + std::to_string(text.size()) + " characters)";
    return shown;
}

void Check(bool condition, const std::string& what) {
    if (!condition) ++gFailures;
    std::printf("%s %s\n", condition ? "ok  " : "FAIL", what.c_str());
}

void CheckText(std::wstring_view actual, std::wstring_view expected, const std::string& what) {
    if (actual == expected) return Check(true, what);
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    Check(false, what + ": " + std::to_string(actual.size()) + " characters, expected " +
                     std::to_string(expected.size()) + "; from character " + std::to_string(at) +
                     " got [" + Shown(actual.substr(at)) + "], expected [" +
                     Shown(expected.substr(at)) + "]");
}

std::wstring EnvVar(const wchar_t* name) {
    wchar_t value[MAX_PATH * 2] = {};
    const DWORD length = ::GetEnvironmentVariableW(name, value, static_cast<DWORD>(std::size(value)));
    return length < std::size(value) ? std::wstring(value, length) : std::wstring();
}

std::wstring ProbeCommand(const std::wstring& verbs) {
    return L"\"" + EnvVar(L"MORVANE_FIXTURES") + L"\\probe.exe\" " + verbs;
}

class ComApartment {
public:
    ComApartment() : hr_(::CoInitializeEx(/*pvReserved=*/nullptr, COINIT_APARTMENTTHREADED)) {}
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    ~ComApartment() {
        if (SUCCEEDED(hr_)) ::CoUninitialize();
    }
    HRESULT status() const { return hr_; }

private:
    HRESULT hr_;
};

// RunCmd2 on the probe with the given verbs; a failed call fails the check and gives "".
Bstr RunProbe(_morvaneCom& server, const std::wstring& verbs) {
    const Bstr command(ProbeCommand(verbs));
    Bstr result;
    const HRESULT hr = server.RunCmd2(command.get(), /*wShowWindow=*/0, result.receive());
    if (FAILED(hr)) {
        char text[16];
        std::snprintf(text, sizeof(text), "0x%08lX", static_cast<unsigned long>(hr));
        Check(false, "RunCmd2 " + Shown(verbs) + " failed with " + text);
    }
    return result;
}

void CheckZeroBytes(_morvaneCom& server) {
    using namespace std::string_literals;
    struct Case {
        const char* what;
        const wchar_t* verbs;
        std::wstring expected;
    };
    const std::wstring filler(9999, L'x');
    const Case cases[] = {
        {"a lone zero byte is one U+0000", L"hex 00", L"\0"s},
        {"zero bytes between and after text", L"hex 41004200 out C hex 0000", L"A\0B\0C\0\0"s},
        {"a zero byte at the end of the first read and one at the start of the next",
         L"fill 9999 0000 out end", filler + L"\0\0end"s},
    };
    for (const Case& c : cases) CheckText(RunProbe(server, c.verbs).view(), c.expected, c.what);
}

// The last "[RunCmd2] strReturn=" entry of the server's log, as the bytes that follow that text.
std::string LastReturnEntry() {
    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    const std::unique_ptr<std::FILE, FileCloser> file(
        ::_wfopen((EnvVar(L"MORVANE_HOME") + L"\\_debug.log").c_str(), L"rb"));
    if (!file) return {};
    std::string log;
    char buffer[65536];
    for (size_t count; (count = std::fread(buffer, 1, sizeof(buffer), file.get())) > 0;) {
        log.append(buffer, count);
    }
    const std::string head = "; [RunCmd2] strReturn=";
    const size_t at = log.rfind(head);
    if (at == std::string::npos) return {};
    std::string entry = log.substr(at + head.size());
    if (entry.size() >= 2 && entry.compare(entry.size() - 2, 2, "\r\n") == 0) entry.resize(entry.size() - 2);
    return entry;
}

void CheckCodePage932(_morvaneCom& server) {
    const UINT codePage = ::GetACP();
    Check(codePage == 932, codePage == 932 ? std::string("the client runs in code page 932")
                                           : "the client runs in code page " + std::to_string(codePage) +
                                                 ", not 932: start it with LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8");
    if (codePage != 932) return;

    // 0x93 0xFA is U+65E5. Its lead byte is byte 9999 (from 0) of the output, the last of the
    // server's first 10000-byte read, and its trail byte the first of the next one; the ones after
    // it straddle any other even read size too.
    const std::wstring filler(9999, L'x');
    const std::wstring expected = filler + L"\u65E5\u65E5\u65E5\u65E5 tail";
    CheckText(RunProbe(server, L"fill 9999 93fa93fa93fa93fa out \" tail\"").view(), expected,
              "a double-byte character across the 10000-byte boundary comes back whole "
              "(a server still in another code page gives \\u201C\\u00FA here)");
    Check(LastReturnEntry() == std::string(9999, 'x') + "\x93\xFA\x93\xFA\x93\xFA\x93\xFA tail",
          "the log holds the output in the ANSI code page, byte for byte");

    // The other way too: the command line reaches the program in code page 932.
    CheckText(RunProbe(server, L"out \u65E5\u672C").view(), L"\u65E5\u672C",
              "a double-byte command line reaches the program and its output comes back");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode != L"zeros" && mode != L"cp932") {
        std::printf("usage: capture_text_client zeros|cp932\n");
        return 2;
    }
    ComApartment apartment;
    if (FAILED(apartment.status())) return 1;
    ComPtr<_morvaneCom> server;
    const HRESULT hr = ::CoCreateInstance(CLSID_morvaneCom, /*pUnkOuter=*/nullptr, CLSCTX_LOCAL_SERVER,
                                          IID__morvaneCom, reinterpret_cast<void**>(server.receive()));
    Check(SUCCEEDED(hr) && server, "the server is created");
    if (!server) return 1;

    if (mode == L"zeros") CheckZeroBytes(*server.get());
    if (mode == L"cp932") CheckCodePage932(*server.get());

    server = ComPtr<_morvaneCom>();
    if (gFailures > 0) {
        std::printf("%d check(s) failed\n", gFailures);
        return 1;
    }
    std::printf("ALL CHECKS PASSED\n");
    return 0;
}
