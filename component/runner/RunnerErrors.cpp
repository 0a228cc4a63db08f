#include "component/runner/RunnerErrors.h"

#include "component/ErrorReport.h"

namespace component {

namespace {

constexpr wchar_t kErrorSource[] = L"Kelvora.morvaneRunner";

}  // namespace

HRESULT ReportRunFailure(const runner::RunFailure& failure, REFIID iid) {
    return SetErrorInformation(failure.status(), iid, kErrorSource, failure.description().c_str());
}

HRESULT ReportRunException(REFIID iid) noexcept {
    const ExceptionStatus exception = StatusOfCurrentException();
    return SetErrorInformation(exception.status, iid, kErrorSource, exception.description);
}

}  // namespace component
