// The server's counts as COM sees them (CoAddRefServerProcess / CoReleaseServerProcess), the
// class factory once the exit is decided, and where the second class's objects are destroyed.
// Wine neither suspends the class objects at a count of zero nor shows which server a client
// reaches, so the order and the pairing of the calls are checked here, through a record of them.
#include "component/ClassFactory.h"
#include "component/ClassObjects.h"
#include "component/runner/RunnerApartment.h"
#include "component/runner/RunnerClass.h"
#include "component/ServerLifetime.h"
#include "component/ServerStart.h"
#include "component/morvaneRunner_h.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using component::ServerLifetime;

constexpr CLSID kFirstClass = {0x1f0c6a52, 0x3d7e, 0x4b21, {0x8e, 0x90, 0x5a, 0x14, 0xc3, 0x6d, 0x02, 0x7f}};
constexpr CLSID kRunnerClass = {0x2a8d4e13, 0x6c5b, 0x47f0, {0xb1, 0x3e, 0x9d, 0x70, 0x25, 0xe8, 0x4c, 0x61}};

// The calls as COM would see them, with the count each leaves; and the classes' registrations.
class RecordedCounts final : public component::ServerProcessCounts,
                             public component::ClassObjects {
public:
    HRESULT Register(REFCLSID classId, IUnknown&, DWORD flags, DWORD& cookie) override {
        const std::string name = classId == kFirstClass    ? "first"
                                 : classId == kRunnerClass ? "runner"
                                                           : "another";
        std::string how = flags == (REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED) ? "suspended"
                          : flags == REGCLS_MULTIPLEUSE                    ? "at once"
                                                                           : "otherwise";
        cookie = name == "first" ? 1 : 2;
        Note(("register " + name + " " + how).c_str(), count_);
        return S_OK;
    }
    HRESULT Resume() override {
        Note("resume", count_);
        return S_OK;
    }
    void Revoke(DWORD cookie) override { Note(cookie == 1 ? "revoke first" : "revoke runner", count_); }
    void SizeCallThreads(unsigned long stackBytes) override {
        Note("call threads " + std::to_string(stackBytes / 1024) + " KiB", count_);
    }
    ULONG AddRef() override { return Note("AddRef", ++count_); }
    ULONG Release() override { return Note("Release", --count_); }
    void Revoked() { Note("revoke", count_); }
    std::vector<std::string> calls() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    long count() const { return count_; }
    // Whether the count reached zero before the server released its own.
    bool crossedZeroEarly() const { return crossedZeroEarly_; }
    void ExitDecided() { exitDecided_ = true; }

private:
    ULONG Note(const std::string& call, long count) {
        const std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call + " " + std::to_string(count));
        if (count == 0 && !exitDecided_ && call == "Release") crossedZeroEarly_ = true;
        return static_cast<ULONG>(count);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::atomic<long> count_{0};
    std::atomic<bool> exitDecided_{false};
    bool crossedZeroEarly_ = false;
};

// Serves this thread's queue until WM_QUIT, or gives up after the limit; true on WM_QUIT.
bool PumpUntilQuit(UINT limitMilliseconds) {
    const UINT_PTR giveUp = ::SetTimer(/*hWnd=*/nullptr, /*nIDEvent=*/0, limitMilliseconds,
                                       /*lpTimerFunc=*/nullptr);
    MSG message;
    bool quit = false;
    while (::GetMessageW(&message, /*hWnd=*/nullptr, 0, 0) > 0) {
        if (message.message == WM_TIMER && message.hwnd == nullptr && message.wParam == giveUp) break;
        ::DispatchMessageW(&message);
    }
    quit = message.message == WM_QUIT;
    ::KillTimer(/*hWnd=*/nullptr, giveUp);
    return quit;
}

struct Lifetime : ::testing::Test {
    RecordedCounts counts;
    ServerLifetime lifetime{counts};
    void Start() {
        ASSERT_TRUE(lifetime.Started([this] {
            counts.Revoked();
        }));
    }
};

TEST_F(Lifetime, TheServersOwnCountSpansTheLingerAndGoesOnlyWhenTheExitIsDecided) {
    Start();
    ASSERT_TRUE(lifetime.AddLock());   // an object
    lifetime.ReleaseLock();            // its release starts the linger
    ASSERT_TRUE(lifetime.AddLock());   // a client that returns during the linger
    lifetime.ReleaseLock();
    EXPECT_EQ(counts.count(), 1) << "during the linger the count stays above zero";
    EXPECT_TRUE(PumpUntilQuit(30000));
    EXPECT_EQ(counts.calls(),
              (std::vector<std::string>{"AddRef 1", "AddRef 2", "Release 1", "AddRef 2",
                                        "Release 1", "Release 0", "revoke 0"}))
        << "the server's own count is released when the exit is decided, then the classes go";
    EXPECT_FALSE(lifetime.Accepts());
}

TEST_F(Lifetime, EveryObjectsCountPairsUpWhenObjectsComeAndGoOnManyThreads) {
    Start();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < 200; ++i) {
                ASSERT_TRUE(lifetime.AddLock());
                lifetime.ReleaseLock();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(counts.count(), 1) << "only the server's own count is left";
    EXPECT_EQ(counts.calls().size(), 1u + 8 * 200 * 2);
    EXPECT_FALSE(counts.crossedZeroEarly());
    EXPECT_TRUE(PumpUntilQuit(30000)) << "the timer changes handed over from the other threads end it";
    EXPECT_EQ(counts.count(), 0);
}

TEST_F(Lifetime, AnUnpairedUnlockCountsNothing) {
    Start();
    lifetime.ReleaseLock();
    EXPECT_EQ(counts.calls(), (std::vector<std::string>{"AddRef 1"}));
}

// What the class factory makes: records that it was asked, and whether the server then held a
// lock for the creation.
struct Made {
    static inline int calls = 0;
    static HRESULT Create(REFIID, void** object) {
        ++calls;
        *object = nullptr;
        return E_NOINTERFACE;
    }
};

TEST_F(Lifetime, TheClassFactoryRefusesCreationsAndLocksOnceTheExitIsDecided) {
    Start();
    component::ClassFactory factory(&Made::Create, lifetime);
    void* object = nullptr;
    Made::calls = 0;
    EXPECT_EQ(factory.CreateInstance(nullptr, IID_IUnknown, &object), E_NOINTERFACE);
    EXPECT_EQ(Made::calls, 1) << "before the exit is decided the creation goes ahead";
    ASSERT_TRUE(PumpUntilQuit(30000));

    EXPECT_EQ(factory.CreateInstance(nullptr, IID_IUnknown, &object), CO_E_SERVER_STOPPING);
    EXPECT_EQ(factory.LockServer(TRUE), CO_E_SERVER_STOPPING);
    EXPECT_EQ(Made::calls, 1) << "nothing is made once the exit is decided";
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(counts.count(), 0) << "a refused creation or lock counts nothing";
}

// No client can reach a class before the server holds its own count and has its window: the
// classes are registered suspended after that, and resumed together once both are there.
TEST_F(Lifetime, TheServerTakesItsOwnCountBeforeItRegistersItsClassesSuspendedAndResumesThemOnce) {
    component::ClassFactory first(&Made::Create, lifetime);
    component::ClassFactory runner(&Made::Create, lifetime);
    component::RunnerApartment apartment;
    component::ServerStart start(lifetime, apartment, counts);
    ASSERT_TRUE(start.Start({kFirstClass, first, kRunnerClass, runner, nullptr}));
    EXPECT_EQ(counts.calls(),
              (std::vector<std::string>{"call threads 512 KiB 0", "AddRef 1",
                                        "register first suspended 1",
                                        "register runner suspended 1", "resume 1"}));
    ASSERT_TRUE(PumpUntilQuit(30000));
    start.Stop();
    const std::vector<std::string> calls = counts.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 5, calls.end()),
              (std::vector<std::string>{"Release 0", "revoke first 0", "revoke runner 0"}))
        << "the exit revokes both classes, once";
}

// The real class objects are COM's own calls, each made once per call of the seam: above all
// the resume, without which every class registered suspended stays unreachable on Windows.
namespace com_calls {
std::vector<std::string> made;
HRESULT WINAPI Register(REFCLSID, LPUNKNOWN, DWORD context, DWORD flags, LPDWORD cookie) {
    made.push_back(context == CLSCTX_LOCAL_SERVER && flags == REGCLS_MULTIPLEUSE ? "register"
                                                                                 : "register?");
    *cookie = 7;
    return S_OK;
}
HRESULT WINAPI Resume() {
    made.push_back("resume");
    return CO_E_WRONG_SERVER_IDENTITY;  // passed on, whatever it is
}
HRESULT WINAPI Revoke(DWORD cookie) {
    made.push_back("revoke " + std::to_string(cookie));
    return S_OK;
}
RPC_STATUS RPC_ENTRY StackSize(unsigned long bytes) {
    made.push_back("stack " + std::to_string(bytes));
    return RPC_S_OK;
}
}  // namespace com_calls

TEST(ClassObjects, EachCallOfTheRealSeamIsTheSystemsOwnCall) {
    com_calls::made.clear();
    const auto classes = component::ClassObjectsThrough(component::ComClassCalls{
        &com_calls::Register, &com_calls::Resume, &com_calls::Revoke, &com_calls::StackSize});
    struct : IUnknown {
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
        ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
        ULONG STDMETHODCALLTYPE Release() override { return 1; }
    } factory;
    DWORD cookie = 0;
    classes->SizeCallThreads(4096);
    EXPECT_EQ(classes->Register(kFirstClass, factory, REGCLS_MULTIPLEUSE, cookie), S_OK);
    EXPECT_EQ(cookie, 7u);
    EXPECT_EQ(classes->Resume(), CO_E_WRONG_SERVER_IDENTITY);
    classes->Revoke(cookie);
    EXPECT_EQ(com_calls::made,
              (std::vector<std::string>{"stack 4096", "register", "resume", "revoke 7"}));
}

// A creation that takes long (a slow creator, a slow apartment) holds the server for its whole
// length: the linger cannot run out and decide the exit meanwhile, or the client would get an
// object in a server that is ending.
TEST_F(Lifetime, ACreationInProgressHoldsTheServerPastTheLinger) {
    Start();
    static HANDLE entered = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    static HANDLE letGo = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    component::ClassFactory factory(
        [](REFIID, void** object) -> HRESULT {
            ::SetEvent(entered);
            ::WaitForSingleObject(letGo, 30000);
            *object = nullptr;
            return E_NOINTERFACE;
        },
        lifetime);
    std::thread creating([&factory] {
        void* object = nullptr;
        EXPECT_EQ(factory.CreateInstance(nullptr, IID_IUnknown, &object), E_NOINTERFACE);
    });
    ASSERT_EQ(::WaitForSingleObject(entered, 30000), WAIT_OBJECT_0);
    const UINT pastTheLinger = component::LifetimeState::kLingerMilliseconds +
                               component::LifetimeState::kAfterRevokeMilliseconds + 1000;
    EXPECT_FALSE(PumpUntilQuit(pastTheLinger)) << "the exit was decided during a creation";
    EXPECT_TRUE(lifetime.Accepts());
    ::SetEvent(letGo);
    creating.join();
    EXPECT_TRUE(PumpUntilQuit(30000)) << "once the creation is over, the server ends";
}

// ---- the second class's objects: registered from their apartment, destroyed at the release --

constexpr CLSID kTestClass = {0x5d1e3c2a, 0x7b4f, 0x4e09, {0x9a, 0x61, 0x2c, 0x83, 0x0f, 0x47, 0xd5, 0x1b}};

std::atomic<DWORD> destroyedOn{0};
std::atomic<bool> lastReleaseSeen{false};
std::atomic<bool> seenBeforeDestruction{false};

class Watched final : public component::RunnerClass<_RunResult, &IID__RunResult> {
public:
    ~Watched() override {
        seenBeforeDestruction = lastReleaseSeen.load();
        destroyedOn = ::GetCurrentThreadId();
    }
    HRESULT STDMETHODCALLTYPE get_Output(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ExitCode(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_TimedOut(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ProcessId(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Seconds(double*) override { return E_NOTIMPL; }

private:
    void LastReleased() noexcept override { lastReleaseSeen = true; }
};

// Releases a new object's two references on a thread of its own, and checks that the last
// release ended what runs (LastReleased) and destroyed the object before it returned.
void ExpectTheLastReleaseToDestroyTheObjectBeforeItReturns() {
    destroyedOn = 0;
    lastReleaseSeen = false;
    seenBeforeDestruction = false;
    _RunResult* object = component::RunnerClass<_RunResult, &IID__RunResult>::Create<Watched>().Detach();
    object->AddRef();
    DWORD releasedOn = 0;
    std::thread releasing([object, &releasedOn] {
        releasedOn = ::GetCurrentThreadId();
        object->Release();
        EXPECT_EQ(destroyedOn.load(), 0u) << "destroyed before its last reference went";
        object->Release();
        EXPECT_EQ(destroyedOn.load(), releasedOn) << "not destroyed by the time Release returned";
    });
    releasing.join();
    EXPECT_TRUE(seenBeforeDestruction.load()) << "the release's own step comes first";
}

// Every thread of a multithreaded apartment is the object's own: the last release, on whichever
// of them, ends what runs (LastReleased) and destroys the object before it returns, so that
// its tree has ended and its last log entry is written by then.
TEST(RunnerApartment, TheLastReleaseOnAnyThreadEndsAndDestroysTheObjectBeforeItReturns) {
    ExpectTheLastReleaseToDestroyTheObjectBeforeItReturns();
}

// The same in a running server, whose own thread is busy meanwhile (as in the first class's
// RunCmd that waits): the release never waits for that thread.
TEST(RunnerApartment, TheLastReleaseInARunningServerDoesNotWaitForTheServersThread) {
    ASSERT_TRUE(ServerLifetime::Instance().Started(/*revokeClasses=*/[] {}));
    ExpectTheLastReleaseToDestroyTheObjectBeforeItReturns();
}

TEST(RunnerApartment, RegistersItsClassFromItsOwnThreadAndEndsWhenStopped) {
    component::RunnerApartment& apartment = component::RunnerApartment::Instance();
    component::ClassFactory factory(&Made::Create);
    ASSERT_EQ(apartment.Start(kTestClass, factory), S_OK);
    apartment.Revoke();
    apartment.Stop();
    apartment.Stop();  // a second stop finds nothing to end
}

}  // namespace
