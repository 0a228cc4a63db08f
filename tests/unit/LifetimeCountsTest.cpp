// The server's counts as COM sees them (CoAddRefServerProcess / CoReleaseServerProcess), the
// class factory once the exit is decided, and where the second class's objects are destroyed.
// Wine neither suspends the class objects at a count of zero nor shows which server a client
// reaches, so the order and the pairing of the calls are checked here, through a record of them.
#include "component/ClassFactory.h"
#include "component/runner/RunnerApartment.h"
#include "component/runner/RunnerClass.h"
#include "component/ServerLifetime.h"
#include "component/morvaneRunner_h.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using component::ServerLifetime;

// The calls as COM would see them, with the count each leaves.
class RecordedCounts final : public component::ServerProcessCounts {
public:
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
    ULONG Note(const char* call, long count) {
        const std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::string(call) + " " + std::to_string(count));
        if (count == 0 && !exitDecided_ && std::string(call) == "Release") crossedZeroEarly_ = true;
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

// Every thread of a multithreaded apartment is the object's own: the last release, on whichever
// of them, ends what runs (LastReleased) and destroys the object before it returns, so that
// its tree has ended and its last log entry is written by then.
TEST(RunnerApartment, TheLastReleaseOnAnyThreadEndsAndDestroysTheObjectBeforeItReturns) {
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

TEST(RunnerApartment, RegistersItsClassFromItsOwnThreadAndEndsWhenStopped) {
    component::RunnerApartment& apartment = component::RunnerApartment::Instance();
    component::ClassFactory factory(&Made::Create);
    ASSERT_EQ(apartment.Start(kTestClass, factory), S_OK);
    apartment.Revoke();
    apartment.Stop();
    apartment.Stop();  // a second stop finds nothing to end
}

}  // namespace
