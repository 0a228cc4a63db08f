#include "component/RunnerClass.h"

#include "os/System.h"

#include <oleauto.h>

#include <cstring>
#include <map>
#include <string>

namespace component {

namespace {

// "<executable>\2": a TYPELIB resource other than the first is named by its index after the
// module's path ("LoadTypeLib function (oleauto.h)", Remarks).
constexpr wchar_t kLibraryResource[] = L"\\2";

HRESULT LoadRunnerLibrary(ComPtr<ITypeLib>& library) {
    const std::wstring path = os::RealSystem().ModulePath() + kLibraryResource;
    return ::LoadTypeLibEx(path.c_str(), REGKIND_NONE, library.receive());
}

HRESULT Describe(ITypeLib& library, REFIID iid, RunnerTypeInfo& info) {
    HRESULT hr = library.GetTypeInfoOfGuid(iid, info.dispatch.receive());
    if (FAILED(hr)) return hr;
    // A dual interface is described twice; Invoke needs the vtable description.
    HREFTYPE vtableReference = 0;
    hr = info.dispatch->GetRefTypeOfImplType(/*index=*/static_cast<UINT>(-1), &vtableReference);
    if (FAILED(hr)) return hr;
    return info.dispatch->GetRefTypeInfo(vtableReference, info.vtable.receive());
}

struct GuidLess {
    bool operator()(const IID& left, const IID& right) const {
        return std::memcmp(&left, &right, sizeof(IID)) < 0;
    }
};

}  // namespace

HRESULT LoadRunnerTypeInfo(REFIID iid, RunnerTypeInfo& info) {
    // Loaded once: objects are made for every Run, and their first late-bound call must not
    // load the library again.
    static std::map<IID, RunnerTypeInfo, GuidLess> loaded;
    try {
        const auto found = loaded.find(iid);
        if (found != loaded.end()) {
            info = found->second;
            return S_OK;
        }
        ComPtr<ITypeLib> library;
        HRESULT hr = LoadRunnerLibrary(library);
        if (FAILED(hr)) return hr;
        RunnerTypeInfo described;
        hr = Describe(*library.get(), iid, described);
        if (FAILED(hr)) return hr;
        loaded.emplace(iid, described);
        info = described;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace component
