#include "os/Text.h"

#include <climits>
#include <new>

namespace os {

namespace {

int CheckedLength(size_t size) {
    if (size > static_cast<size_t>(INT_MAX)) throw std::bad_alloc();
    return static_cast<int>(size);
}

}  // namespace

std::string ToAnsi(UINT codePage, std::wstring_view text) {
    if (text.empty()) return {};
    const int length = CheckedLength(text.size());
    const int needed = ::WideCharToMultiByte(codePage, /*dwFlags=*/0, text.data(), length,
                                             /*lpMultiByteStr=*/nullptr, /*cbMultiByte=*/0,
                                             /*lpDefaultChar=*/nullptr,
                                             /*lpUsedDefaultChar=*/nullptr);
    std::string result(static_cast<size_t>(needed), '\0');
    ::WideCharToMultiByte(codePage, /*dwFlags=*/0, text.data(), length, result.data(), needed,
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
