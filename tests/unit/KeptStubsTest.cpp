// The stubs the server keeps for itself: each interface's stub marshalled table-strong, holding
// its object until the keeper goes, and the kept objects not counting toward the server's
// lifetime. Why they are kept (a race in Wine's RPC runtime when an interface's last stub goes)
// cannot be made to happen on purpose; the end-to-end load case is where its absence shows.
#include "component/KeptStubs.h"
#include "component/runner/RunnerClass.h"
#include "component/morvaneRunner_h.h"

#include <gtest/gtest.h>

#include <objbase.h>

#include <atomic>

namespace {

// An IDispatch (whose proxy and stub every prefix has) that counts its references; never freed
// by them, it lives on the test's stack.
class CountedDispatch final : public IDispatch {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        *object = nullptr;
        if (riid != IID_IUnknown && riid != IID_IDispatch) return E_NOINTERFACE;
        *object = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override { return --references_; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return E_NOTIMPL;
    }
    ULONG references() const { return references_; }

private:
    std::atomic<ULONG> references_{1};  // the test's own
};

struct MultithreadedApartment {
    MultithreadedApartment() { ::CoInitializeEx(/*pvReserved=*/nullptr, COINIT_MULTITHREADED); }
    ~MultithreadedApartment() { ::CoUninitialize(); }
};

TEST(KeptStubs, HoldTheirObjectUntilTheKeeperGoesEvenWhenAnInterfaceIsMissing) {
    const MultithreadedApartment apartment;
    const struct {
        const char* what;
        std::initializer_list<const IID*> interfaces;
        bool kept;
    } cases[] = {
        {"its interfaces", {&IID_IDispatch, &IID_IUnknown}, true},
        {"one it lacks, after one it has", {&IID_IDispatch, &IID_IPersist}, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        CountedDispatch object;
        {
            component::KeptStubs kept;
            const HRESULT hr = kept.Keep(object, each.interfaces);
            EXPECT_EQ(SUCCEEDED(hr), each.kept) << std::hex << hr;
            EXPECT_GT(object.references(), 1u) << "what was kept holds the object";
        }
        EXPECT_EQ(object.references(), 1u) << "the keeper let go of every reference";
    }
}

// The count the server reports to COM for its objects (CoAddRefServerProcess returns it).
ULONG ServerProcessCount() {
    const ULONG count = ::CoAddRefServerProcess();
    ::CoReleaseServerProcess();
    return count - 1;
}

class Result final : public component::RunnerClass<_RunResult, &IID__RunResult> {
public:
    Result() = default;
    explicit Result(component::ServerHeld held) : RunnerClass(held) {}
    HRESULT STDMETHODCALLTYPE get_Output(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ExitCode(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_TimedOut(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ProcessId(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Seconds(double*) override { return E_NOTIMPL; }
};

TEST(KeptStubs, AServerHeldObjectDoesNotCountTowardTheServersLifetime) {
    const MultithreadedApartment apartment;
    const ULONG before = ServerProcessCount();
    {
        const auto counted = Result::Create<Result>();
        EXPECT_EQ(ServerProcessCount(), before + 1) << "a client's object counts";
    }
    {
        const auto held = Result::Create<Result>(component::ServerHeld{});
        EXPECT_EQ(ServerProcessCount(), before) << "the server's own does not";
    }
    EXPECT_EQ(ServerProcessCount(), before);
}

}  // namespace
