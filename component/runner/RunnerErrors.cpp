#include "component/runner/RunnerErrors.h"

#include "component/ErrorReport.h"

#include <oleauto.h>

namespace component {

namespace {

constexpr wchar_t kErrorSource[] = L"Kelvora.morvaneRunner";

}  // namespace

HRESULT ReportRunFailure(const runner::RunFailure& failure, REFIID iid) {
    return SetErrorInformation(failure.status(), iid, kErrorSource, failure.description().c_str());
}

HRESULT ReportRunFailureAsException(const runner::RunFailure& failure, EXCEPINFO* exception) {
    if (exception) {
        *exception = {};
        exception->bstrSource = ::SysAllocString(kErrorSource);
        exception->bstrDescription = ::SysAllocString(failure.description().c_str());
        exception->scode = failure.status();
    }
    return DISP_E_EXCEPTION;
}

HRESULT ReportRunException(REFIID iid) noexcept {
    const ExceptionStatus exception = StatusOfCurrentException();
    return SetErrorInformation(exception.status, iid, kErrorSource, exception.description);
}

}  // namespace component
