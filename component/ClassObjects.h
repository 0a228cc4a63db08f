#pragma once
// The COM and RPC calls that make the server's classes reachable: the real ones, or a test's
// record of them (the start's order is what matters, and Wine shows none of it: its
// REGCLS_SUSPENDED and CoResumeClassObjects do nothing).

#include <objbase.h>
#include <rpc.h>
#include <unknwn.h>

#include <memory>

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
};

// The system calls behind the real class objects, one each, so that a test can stand in for them.
struct ComClassCalls {
    HRESULT(STDAPICALLTYPE* registerClassObject)(REFCLSID, LPUNKNOWN, DWORD, DWORD, LPDWORD);
    HRESULT(STDAPICALLTYPE* resumeClassObjects)();
    HRESULT(STDAPICALLTYPE* revokeClassObject)(DWORD);
    RPC_STATUS(RPC_ENTRY* setServerStackSize)(unsigned long);
};
std::unique_ptr<ClassObjects> ClassObjectsThrough(const ComClassCalls& calls);
ClassObjects& RealClassObjects();  // through the system's own calls

}  // namespace component
