#include "component/TypeLibrary.h"

namespace component {

std::wstring TypeLibraryPath(const std::wstring& modulePath, int resource) {
    return resource == 1 ? modulePath : modulePath + L"\\" + std::to_wstring(resource);
}

HRESULT DescribeDualInterface(ITypeLib& library, REFIID iid, DualInterfaceInfo& info) {
    HRESULT hr = library.GetTypeInfoOfGuid(iid, info.dispatch.receive());
    if (FAILED(hr)) return hr;
    HREFTYPE vtableReference = 0;
    hr = info.dispatch->GetRefTypeOfImplType(/*index=*/static_cast<UINT>(-1), &vtableReference);
    if (FAILED(hr)) return hr;
    return info.dispatch->GetRefTypeInfo(vtableReference, info.vtable.receive());
}

}  // namespace component
