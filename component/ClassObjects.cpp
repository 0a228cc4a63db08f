#include "component/ClassObjects.h"

#include <objbase.h>

namespace component {

namespace {

class ComClassObjects final : public ClassObjects {
public:
    HRESULT Register(REFCLSID classId, IUnknown& factory, DWORD flags, DWORD& cookie) override {
        return ::CoRegisterClassObject(classId, &factory, CLSCTX_LOCAL_SERVER, flags, &cookie);
    }
    HRESULT Resume() override { return ::CoResumeClassObjects(); }
    void Revoke(DWORD cookie) override { ::CoRevokeClassObject(cookie); }
};

}  // namespace

ClassObjects& RealClassObjects() {
    static ComClassObjects classes;
    return classes;
}

}  // namespace component
