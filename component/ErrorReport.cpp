#include "component/ErrorReport.h"

#include "component/ComPtr.h"
#include "component/morvaneCom_h.h"
#include "os/Bstr.h"

#include <oleauto.h>

namespace component {

namespace {

constexpr wchar_t kErrorSource[] = L"Kelvora.morvaneCom";

}  // namespace

HRESULT StatusOf(long errorNumber) {
    return MAKE_HRESULT(SEVERITY_ERROR, FACILITY_CONTROL, errorNumber & 0xFFFF);
}

HRESULT ReportFailure(const exec::CallFailure& failure) {
    ComPtr<ICreateErrorInfo> created;
    if (SUCCEEDED(::CreateErrorInfo(created.receive()))) {
        created->SetGUID(IID__morvaneCom);
        created->SetSource(const_cast<LPOLESTR>(kErrorSource));
        created->SetDescription(const_cast<LPOLESTR>(failure.description().c_str()));
        ComPtr<IErrorInfo> info;
        if (SUCCEEDED(created->QueryInterface(IID_IErrorInfo,
                                              reinterpret_cast<void**>(info.receive())))) {
            ::SetErrorInfo(/*dwReserved=*/0, info.get());
        }
    }
    return StatusOf(failure.number());
}

exec::CallFailure FailureOfStatus(HRESULT status) {
    long number = HRESULT_CODE(status);
    if (HRESULT_FACILITY(status) != FACILITY_CONTROL) {
        number = status == E_OUTOFMEMORY ? 7 : 5;  // 5: invalid procedure call or argument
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
