// RunCmd2's text where a script cannot look (Wine's VBScript has no AscW/ChrW): zero bytes in
// the output, and double-byte characters of the ANSI code page. Early-bound through the
// generated interface header, against the registered server.
//   capture_text_client zeros   a zero byte comes back as U+0000, wherever it falls
//   capture_text_client cp932   run in code page 932 (LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8, with a
//                               server started in it): a character split across two reads of
//                               10000 bytes comes back whole, and the log keeps its bytes; Japanese
//                               command lines run through RunCmd2 and RunCmd
#include "clients_support.h"
#include "component/morvaneCom_h.h"

#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <iterator>
#include <string>

namespace {

using component::ComPtr;
using os::Bstr;

using clients::Shown;

clients::Checks gChecks;

void Check(bool condition, const std::string& what) { gChecks.Check(condition, what); }

void CheckText(std::wstring_view actual, std::wstring_view expected, const std::string& what) {
    if (actual == expected) return Check(true, what);
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    Check(false, what + ": " + std::to_string(actual.size()) + " characters, expected " +
                     std::to_string(expected.size()) + "; from character " + std::to_string(at) +
                     " got [" + Shown(actual.substr(at)) + "], expected [" +
                     Shown(expected.substr(at)) + "]");
}

// RunCmd2 on the probe with the given verbs; a failed call fails the check and gives "".
Bstr RunProbe(_morvaneCom& server, const std::wstring& verbs) {
    const Bstr command(clients::Probe(verbs));
    Bstr result;
    const HRESULT hr = server.RunCmd2(command.get(), /*wShowWindow=*/0, result.receive());
    if (FAILED(hr)) Check(false, "RunCmd2 " + Shown(verbs) + " failed with " + clients::Hex(hr));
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
    const std::string log = clients::ReadLogBytes();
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

    // And through RunCmd: started (not refused), with nothing logged after its command line.
    const Bstr command(clients::Probe(L"out \u65E5\u672C"));
    VARIANT_BOOL started = VARIANT_FALSE;
    const HRESULT hr =
        server.RunCmd(command.get(), /*wShowWindow=*/0, /*bWait=*/VARIANT_TRUE, &started);
    const std::string log = clients::ReadLogBytes();
    Check(SUCCEEDED(hr) && started == VARIANT_TRUE,
          "RunCmd starts a double-byte command line (status " + clients::Hex(hr) + ", result " +
              std::to_string(started) + ")");
    const size_t last = log.rfind("; [RunCmd] strCmd = ");
    Check(last != std::string::npos && log.find("ErrorCode=", last) == std::string::npos &&
              log.find("\x93\xFA\x96\x7B\r\n", last) != std::string::npos,
          "  and logs its command line in code page 932 and no failure");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode != L"zeros" && mode != L"cp932") {
        std::printf("usage: capture_text_client zeros|cp932\n");
        return 2;
    }
    clients::ComApartment apartment;
    if (FAILED(apartment.status())) return 1;
    ComPtr<_morvaneCom> server;
    const HRESULT hr = ::CoCreateInstance(CLSID_morvaneCom, /*pUnkOuter=*/nullptr, CLSCTX_LOCAL_SERVER,
                                          IID__morvaneCom, reinterpret_cast<void**>(server.receive()));
    Check(SUCCEEDED(hr) && server, "the server is created");
    if (!server) return 1;

    if (mode == L"zeros") CheckZeroBytes(*server.get());
    if (mode == L"cp932") CheckCodePage932(*server.get());

    server = ComPtr<_morvaneCom>();
    return gChecks.Finish();
}
