#include "os/Text.h"

#include <climits>
#include <new>
#include <utility>

namespace os {

namespace {

// The conversions take int lengths.
int CheckedLength(size_t size) {
    if (size > static_cast<size_t>(INT_MAX)) throw std::bad_alloc();
    return static_cast<int>(size);
}

// A string of the given size; one too large for its type is memory we cannot have.
template <typename String>
String OfSize(size_t size) {
    String result;
    if (size > result.max_size()) throw std::bad_alloc();
    result.resize(size);
    return result;
}

struct Converted {
    std::string bytes;
    bool exact = true;  // every character has its own representation
};

// Code pages that take neither WC_NO_BEST_FIT_CHARS nor lpUsedDefaultChar (UTF-7, UTF-8, the
// ISO-2022 family and a few others, as WideCharToMultiByte documents) fail the call with one of
// these.
bool RefusesTheChecks(DWORD error) {
    return error == ERROR_INVALID_FLAGS || error == ERROR_INVALID_PARAMETER;
}

bool RoundTrips(UINT codePage, std::wstring_view text, const std::string& bytes) {
    const int length = CheckedLength(bytes.size());
    const int needed = ::MultiByteToWideChar(codePage, /*dwFlags=*/0, bytes.data(), length,
                                             /*lpWideCharStr=*/nullptr, /*cchWideChar=*/0);
    if (needed <= 0 || static_cast<size_t>(needed) != text.size()) return false;
    std::wstring back = OfSize<std::wstring>(static_cast<size_t>(needed));
    ::MultiByteToWideChar(codePage, /*dwFlags=*/0, bytes.data(), length, back.data(), needed);
    return back == text;
}

// No best-fit mapping: a character the code page lacks must become its substitute, not a
// look-alike (a full-width quotation mark would otherwise turn into a real one and change how
// the program splits its command line). With the flag the system reports each substitute;
// where the code page refuses it, only the way back tells.
Converted Convert(UINT codePage, std::wstring_view text, bool checkExact) {
    Converted result;
    if (text.empty()) return result;
    const int length = CheckedLength(text.size());
    DWORD flags = WC_NO_BEST_FIT_CHARS;
    BOOL usedDefault = FALSE;
    BOOL* usedDefaultOut = &usedDefault;
    int needed = ::WideCharToMultiByte(codePage, flags, text.data(), length,
                                       /*lpMultiByteStr=*/nullptr, /*cbMultiByte=*/0,
                                       /*lpDefaultChar=*/nullptr, usedDefaultOut);
    if (needed <= 0 && RefusesTheChecks(::GetLastError())) {
        flags = 0;
        usedDefaultOut = nullptr;
        needed = ::WideCharToMultiByte(codePage, flags, text.data(), length, nullptr, 0,
                                       /*lpDefaultChar=*/nullptr, usedDefaultOut);
    }
    // A valid code page fails a non-empty conversion only when the result is beyond an int.
    if (needed <= 0) throw std::bad_alloc();
    result.bytes = OfSize<std::string>(static_cast<size_t>(needed));
    if (::WideCharToMultiByte(codePage, flags, text.data(), length, result.bytes.data(), needed,
                              /*lpDefaultChar=*/nullptr, usedDefaultOut) != needed) {
        throw std::bad_alloc();
    }
    if (checkExact) {
        result.exact = usedDefaultOut ? !usedDefault : RoundTrips(codePage, text, result.bytes);
    }
    return result;
}

}  // namespace

std::string ToAnsi(UINT codePage, std::wstring_view text) {
    return Convert(codePage, text, /*checkExact=*/false).bytes;
}

std::optional<std::string> ToAnsiExactly(UINT codePage, std::wstring_view text) {
    Converted converted = Convert(codePage, text, /*checkExact=*/true);
    if (!converted.exact) return std::nullopt;
    return std::move(converted.bytes);
}

Bstr AnsiToBstr(UINT codePage, std::string_view bytes) {
    if (bytes.empty()) return Bstr(std::wstring_view());
    const int length = CheckedLength(bytes.size());
    const int needed = ::MultiByteToWideChar(codePage, /*dwFlags=*/0, bytes.data(), length,
                                             /*lpWideCharStr=*/nullptr, /*cchWideChar=*/0);
    if (needed <= 0) throw std::bad_alloc();
    Bstr result = Bstr::OfLength(static_cast<size_t>(needed));
    if (::MultiByteToWideChar(codePage, /*dwFlags=*/0, bytes.data(), length, result.get(),
                              needed) != needed) {
        throw std::bad_alloc();
    }
    return result;
}

size_t AnsiTextLength(UINT codePage, std::string_view bytes) {
    if (bytes.empty()) return 0;
    const int needed = ::MultiByteToWideChar(codePage, /*dwFlags=*/0, bytes.data(),
                                             CheckedLength(bytes.size()),
                                             /*lpWideCharStr=*/nullptr, /*cchWideChar=*/0);
    if (needed <= 0) throw std::bad_alloc();
    return static_cast<size_t>(needed);
}

std::wstring SystemMessageText(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        /*lpSource=*/nullptr, code, /*dwLanguageId=*/0, reinterpret_cast<LPWSTR>(&text),
        /*nSize=*/0, /*Arguments=*/nullptr);
    std::wstring message(text ? text : L"", length);
    ::LocalFree(text);
    while (!message.empty() &&
           (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
        message.pop_back();
    }
    return message;
}

std::wstring Concat(std::initializer_list<std::wstring_view> pieces) {
    std::wstring result;
    size_t total = 0;
    for (const std::wstring_view piece : pieces) {
        if (piece.size() > result.max_size() - total) throw std::bad_alloc();
        total += piece.size();
    }
    result.reserve(total);
    for (const std::wstring_view piece : pieces) result.append(piece);
    return result;
}

std::wstring GeneralDateText(DATE date) {
    Bstr text;
    const HRESULT hr = ::VarBstrFromDate(date, LOCALE_USER_DEFAULT, /*dwFlags=*/0, text.receive());
    if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
    return std::wstring(text.view());
}

}  // namespace os
