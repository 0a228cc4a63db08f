#include "component/runner/RunnerClass.h"

#include "os/System.h"

#include <oleauto.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace component {

namespace {

constexpr int kRunnerLibraryResource = 2;

HRESULT LoadRunnerLibrary(ComPtr<ITypeLib>& library) {
    const std::wstring path =
        TypeLibraryPath(os::RealSystem().ModulePath(), kRunnerLibraryResource);
    return ::LoadTypeLibEx(path.c_str(), REGKIND_NONE, library.receive());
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
    static std::mutex loading;  // calls arrive on several threads at once
    try {
        const std::lock_guard<std::mutex> lock(loading);
        const auto found = loaded.find(iid);
        if (found != loaded.end()) {
            info = found->second;
            return S_OK;
        }
        ComPtr<ITypeLib> library;
        HRESULT hr = LoadRunnerLibrary(library);
        if (FAILED(hr)) return hr;
        RunnerTypeInfo described;
        hr = DescribeDualInterface(*library.get(), iid, described);
        if (FAILED(hr)) return hr;
        loaded.emplace(iid, described);
        info = described;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT LoadRunnerClassInfo(REFCLSID classId, ITypeInfo** info) {
    ComPtr<ITypeLib> library;
    const HRESULT hr = LoadRunnerLibrary(library);
    if (FAILED(hr)) return hr;
    return library->GetTypeInfoOfGuid(classId, info);
}

}  // namespace component
