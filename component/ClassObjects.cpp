#include "component/ClassObjects.h"

#include <objbase.h>
#include <rpc.h>

namespace component {

namespace {

class ComClassObjects final : public ClassObjects {
public:
    HRESULT Register(REFCLSID classId, IUnknown& factory, DWORD flags, DWORD& cookie) override {
        return ::CoRegisterClassObject(classId, &factory, CLSCTX_LOCAL_SERVER, flags, &cookie);
    }
    HRESULT Resume() override { return ::CoResumeClassObjects(); }
    void Revoke(DWORD cookie) override { ::CoRevokeClassObject(cookie); }
    void SizeCallThreads(unsigned long stackBytes) override {
        (void)::RpcMgmtSetServerStackSize(stackBytes);  // a hint: the default serves as well
    }
    void ListenForCalls() override {
        // RPC_S_ALREADY_LISTENING when COM listens already, as it should: nothing changes then.
        (void)::RpcServerListen(/*MinimumCallThreads=*/1, RPC_C_LISTEN_MAX_CALLS_DEFAULT,
                                /*DontWait=*/TRUE);
    }
};

}  // namespace

ClassObjects& RealClassObjects() {
    static ComClassObjects classes;
    return classes;
}

}  // namespace component
