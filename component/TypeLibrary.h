#pragma once
// The executable's type libraries: where LoadTypeLib finds each, and how a dual interface is
// described in one.

#include "component/ComPtr.h"

#include <oaidl.h>

#include <string>

namespace component {

// The path LoadTypeLib takes for the executable's TYPELIB resource: the executable itself for
// the first, "<executable>\<n>" for another ("LoadTypeLib function (oleauto.h)", Remarks).
std::wstring TypeLibraryPath(const std::wstring& modulePath, int resource);

// A dual interface is described twice: the dispatch view that clients are given, and the
// vtable view that Invoke calls through.
struct DualInterfaceInfo {
    ComPtr<ITypeInfo> dispatch;
    ComPtr<ITypeInfo> vtable;
};
HRESULT DescribeDualInterface(ITypeLib& library, REFIID iid, DualInterfaceInfo& info);

}  // namespace component
