#include "component/ClassObjects.h"

namespace component {

namespace {

class ComClassObjects final : public ClassObjects {
public:
    explicit ComClassObjects(const ComClassCalls& calls) : calls_(calls) {}

    HRESULT Register(REFCLSID classId, IUnknown& factory, DWORD flags, DWORD& cookie) override {
        return calls_.registerClassObject(classId, &factory, CLSCTX_LOCAL_SERVER, flags, &cookie);
    }
    HRESULT Resume() override { return calls_.resumeClassObjects(); }
    void Revoke(DWORD cookie) override { (void)calls_.revokeClassObject(cookie); }
    void SizeCallThreads(unsigned long stackBytes) override {
        (void)calls_.setServerStackSize(stackBytes);  // a hint: the default serves as well
    }

private:
    const ComClassCalls calls_;
};

}  // namespace

std::unique_ptr<ClassObjects> ClassObjectsThrough(const ComClassCalls& calls) {
    return std::make_unique<ComClassObjects>(calls);
}

ClassObjects& RealClassObjects() {
    static const std::unique_ptr<ClassObjects> classes = ClassObjectsThrough(
        ComClassCalls{&::CoRegisterClassObject, &::CoResumeClassObjects, &::CoRevokeClassObject,
                      &::RpcMgmtSetServerStackSize});
    return *classes;
}

}  // namespace component
