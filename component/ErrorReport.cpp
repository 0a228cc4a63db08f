#include "component/ErrorReport.h"

#include "component/ComPtr.h"
#include "component/morvaneCom_h.h"
#include "os/Bstr.h"

#include <oleauto.h>

#include <new>
#include <stdexcept>

namespace component {

namespace {

constexpr wchar_t kErrorSource[] = L"Kelvora.morvaneCom";
constexpr long kOutOfMemory = 7;
constexpr wchar_t kOutOfMemoryDescription[] = L"Out of memory";
constexpr wchar_t kUnexpectedDescription[] = L"Unexpected failure";

HRESULT Report(HRESULT status, const wchar_t* description) noexcept {
    return SetErrorInformation(status, IID__morvaneCom, kErrorSource, description);
}

}  // namespace

HRESULT SetErrorInformation(HRESULT status, REFIID iid, const wchar_t* source,
                            const wchar_t* description) noexcept {
    ComPtr<ICreateErrorInfo> created;
    if (SUCCEEDED(::CreateErrorInfo(created.receive()))) {
        created->SetGUID(iid);
        created->SetSource(const_cast<LPOLESTR>(source));
        created->SetDescription(const_cast<LPOLESTR>(description));
        ComPtr<IErrorInfo> info;
        if (SUCCEEDED(created->QueryInterface(IID_IErrorInfo,
                                              reinterpret_cast<void**>(info.receive())))) {
            ::SetErrorInfo(/*dwReserved=*/0, info.get());
        }
    }
    return status;
}

HRESULT StatusOf(long errorNumber) {
    return MAKE_HRESULT(SEVERITY_ERROR, FACILITY_CONTROL, errorNumber & 0xFFFF);
}

HRESULT ReportFailure(const exec::CallFailure& failure) {
    return Report(StatusOf(failure.number()), failure.description().c_str());
}

ExceptionStatus StatusOfCurrentException() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return {StatusOf(kOutOfMemory), kOutOfMemoryDescription};
    } catch (const std::length_error&) {  // a string or buffer past its largest size
        return {StatusOf(kOutOfMemory), kOutOfMemoryDescription};
    } catch (...) {
        return {E_UNEXPECTED, kUnexpectedDescription};
    }
}

HRESULT ReportCurrentException() noexcept {
    try {
        throw;
    } catch (const exec::CallFailure& failure) {
        return ReportFailure(failure);
    } catch (...) {
        const ExceptionStatus exception = StatusOfCurrentException();
        return Report(exception.status, exception.description);
    }
}

exec::CallFailure FailureOfStatus(HRESULT status) {
    long number = HRESULT_CODE(status);
    if (HRESULT_FACILITY(status) != FACILITY_CONTROL) {
        number = status == E_OUTOFMEMORY ? kOutOfMemory : 5;  // 5: invalid procedure call or argument
    }
    std::wstring description;
    ComPtr<IErrorInfo> info;
    if (::GetErrorInfo(/*dwReserved=*/0, info.receive()) == S_OK) {
        os::Bstr text;
        if (SUCCEEDED(info->GetDescription(text.receive()))) description = text.view();
    }
    return exec::CallFailure(number, std::move(description));
}

}  // namespace component
