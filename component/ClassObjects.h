#pragma once
// The COM calls that make the server's classes reachable: the real ones, or a test's record of
// them (the start's order is what matters, and Wine shows none of it: its REGCLS_SUSPENDED and
// CoResumeClassObjects do nothing).

#include <unknwn.h>

namespace component {

class ClassObjects {
public:
    virtual ~ClassObjects() = default;
    virtual HRESULT Register(REFCLSID classId, IUnknown& factory, DWORD flags,
                             DWORD& cookie) = 0;  // CoRegisterClassObject, CLSCTX_LOCAL_SERVER
    virtual HRESULT Resume() = 0;                 // CoResumeClassObjects
    virtual void Revoke(DWORD cookie) = 0;        // CoRevokeClassObject
};
ClassObjects& RealClassObjects();

}  // namespace component
