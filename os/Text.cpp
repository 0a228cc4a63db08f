#include "os/Text.h"

#include <climits>
#include <new>

namespace os {

namespace {

int CheckedLength(size_t size) {
    if (size > static_cast<size_t>(INT_MAX)) throw std::bad_alloc();
    return static_cast<int>(size);
}

// No best-fit mapping: a character the code page lacks must become its substitute, not a
// look-alike (a full-width quotation mark would otherwise turn into a real one and change how
// the program splits its command line). UTF-7 and UTF-8 refuse the flag.
DWORD NoBestFitFlags(UINT codePage) {
    return codePage == CP_UTF7 || codePage == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
}

}  // namespace

std::string ToAnsi(UINT codePage, std::wstring_view text) {
    if (text.empty()) return {};
    const int length = CheckedLength(text.size());
    const int needed = ::WideCharToMultiByte(codePage, NoBestFitFlags(codePage), text.data(), length,
                                             /*lpMultiByteStr=*/nullptr, /*cbMultiByte=*/0,
                                             /*lpDefaultChar=*/nullptr,
                                             /*lpUsedDefaultChar=*/nullptr);
    std::string result(static_cast<size_t>(needed), '\0');
    ::WideCharToMultiByte(codePage, NoBestFitFlags(codePage), text.data(), length, result.data(), needed,
                          /*lpDefaultChar=*/nullptr, /*lpUsedDefaultChar=*/nullptr);
    return result;
}

Bstr AnsiToBstr(UINT codePage, std::string_view bytes) {
    if (bytes.empty()) return Bstr(std::wstring_view());
    const int length = CheckedLength(bytes.size());
    const int needed = ::MultiByteToWideChar(codePage, /*dwFlags=*/0, bytes.data(), length,
                                             /*lpWideCharStr=*/nullptr, /*cchWideChar=*/0);
    Bstr result = Bstr::OfLength(static_cast<size_t>(needed));
    ::MultiByteToWideChar(codePage, /*dwFlags=*/0, bytes.data(), length, result.get(), needed);
    return result;
}

std::wstring GeneralDateText(DATE date) {
    Bstr text;
    const HRESULT hr = ::VarBstrFromDate(date, LOCALE_USER_DEFAULT, /*dwFlags=*/0, text.receive());
    if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
    return std::wstring(text.view());
}

}  // namespace os
