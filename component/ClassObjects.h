#pragma once
// The COM and RPC calls that make the server's classes reachable: the real ones, or a test's
// record of them (the start's order is what matters, and Wine shows none of it: its
// REGCLS_SUSPENDED and CoResumeClassObjects do nothing).

#include <unknwn.h>

namespace component {

class ClassObjects {
public:
    virtual ~ClassObjects() = default;
    virtual HRESULT Register(REFCLSID classId, IUnknown& factory, DWORD flags,
                             DWORD& cookie) = 0;  // CoRegisterClassObject, CLSCTX_LOCAL_SERVER
    virtual HRESULT Resume() = 0;                 // CoResumeClassObjects
    virtual void Revoke(DWORD cookie) = 0;        // CoRevokeClassObject
    // The stack the RPC runtime gives each thread it makes for incoming calls from now on
    // (RpcMgmtSetServerStackSize; otherwise the executable's default, 2 MiB here).
    virtual void SizeCallThreads(unsigned long stackBytes) = 0;
    // Listening with the runtime's default limit of concurrent calls (RpcServerListen with
    // RPC_C_LISTEN_MAX_CALLS_DEFAULT, not waiting); COM normally listens already by then.
    virtual void ListenForCalls() = 0;
};
ClassObjects& RealClassObjects();

}  // namespace component
