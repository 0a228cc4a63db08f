#include "component/RunnerErrors.h"

#include "component/ComPtr.h"

#include <oleauto.h>

namespace component {

namespace {

constexpr wchar_t kErrorSource[] = L"Kelvora.morvaneRunner";

}  // namespace

HRESULT ReportRunFailure(const runner::RunFailure& failure, REFIID iid) {
    ComPtr<ICreateErrorInfo> created;
    if (SUCCEEDED(::CreateErrorInfo(created.receive()))) {
        created->SetGUID(iid);
        created->SetSource(const_cast<LPOLESTR>(kErrorSource));
        created->SetDescription(const_cast<LPOLESTR>(failure.description().c_str()));
        ComPtr<IErrorInfo> info;
        if (SUCCEEDED(created->QueryInterface(IID_IErrorInfo,
                                              reinterpret_cast<void**>(info.receive())))) {
            ::SetErrorInfo(/*dwReserved=*/0, info.get());
        }
    }
    return failure.status();
}

}  // namespace component
