// The process object's events against the fake os layer: each sink's own delivery, what a
// sink's answer means (asked again, skipped, dropped), Advise and Unadvise failures, releases
// while a sink is being called, and the list of connection points.

#include "FakeProcessApi.h"
#include "RunnerSupport.h"
#include "component/morvaneRunner_h.h"
#include "component/runner/RunnerEvents.h"
#include "runner/Runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

using component::ComPtr;
using component::RunnerConnectionPoint;
using component::RunnerEvents;
using Clock = std::chrono::steady_clock;
using Events = std::vector<std::wstring>;

constexpr DISPID kOutputLine = 1;
constexpr DISPID kExited = 3;

// A call that must come back: a generous bound on an outcome, never a measure of time.
template <typename Future>
bool Returns(Future& future) {
    return future.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

// A sink as a client's proxy stands for it: each call is answered by `answer` (S_OK unless
// set), from the event ("out:<line>", "exit:<code>") and how many calls came before it.
class TestSink final : public IDispatch {
public:
    using Answer = std::function<HRESULT(const std::wstring& event, size_t call)>;
    explicit TestSink(Answer answer = nullptr, bool answersEvents = true)
        : answer_(std::move(answer)), answersEvents_(answersEvents) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (riid == IID_IUnknown || riid == IID_IDispatch ||
            (answersEvents_ && riid == DIID__RunnerProcessEvents)) {
            *object = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Lives on the test's stack: the count only tells whether the events still hold it.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        changed_.notify_all();
        return left;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*,
                                     EXCEPINFO*, UINT*) override {
        std::wstring event = L"?";
        if (params && params->cArgs == 1 && params->rgvarg[0].vt == VT_BSTR) {
            event = (id == kOutputLine ? L"out:" : L"err:") +
                    std::wstring(params->rgvarg[0].bstrVal, ::SysStringLen(params->rgvarg[0].bstrVal));
        } else if (params && params->cArgs == 1 && params->rgvarg[0].vt == VT_I4 && id == kExited) {
            event = L"exit:" + std::to_wstring(params->rgvarg[0].lVal);
        }
        size_t call = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            call = calls_.size();
            calls_.push_back(event);
            times_.push_back(Clock::now());
            changed_.notify_all();
            if (holdAt_ == call) {
                holding_ = true;
                changed_.notify_all();
                changed_.wait(lock, [this] { return !held_; });
            }
        }
        const HRESULT answer = answer_ ? answer_(event, call) : S_OK;
        if (SUCCEEDED(answer)) {
            const std::lock_guard<std::mutex> lock(mutex_);
            accepted_.push_back(event);
            changed_.notify_all();
        }
        return answer;
    }

    // The call with this index waits until Let().
    void HoldCall(size_t call) {
        const std::lock_guard<std::mutex> lock(mutex_);
        holdAt_ = call;
        held_ = true;
    }
    bool UntilHolding() { return Until([this] { return holding_; }); }
    void Let() {
        const std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    bool UntilAccepted(const std::wstring& event) {
        return Until([&] { return std::find(accepted_.begin(), accepted_.end(), event) != accepted_.end(); });
    }
    bool UntilCalls(size_t count) { return Until([&] { return calls_.size() >= count; }); }
    // Only the references the test holds itself are left.
    bool UntilLetGo(ULONG own = 0) { return Until([&] { return references_ == own; }); }
    Events Calls() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    Events Accepted() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return accepted_;
    }
    std::vector<Clock::time_point> Times() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return times_;
    }
    ULONG references() const { return references_; }

private:
    template <typename Predicate>
    bool Until(Predicate predicate) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), predicate);
    }

    const Answer answer_;
    const bool answersEvents_;
    std::atomic<ULONG> references_{0};
    std::mutex mutex_;
    std::condition_variable_any changed_;
    Events calls_;
    Events accepted_;
    std::vector<Clock::time_point> times_;
    size_t holdAt_ = static_cast<size_t>(-1);
    bool held_ = false;
    bool holding_ = false;
};

// The process object as far as its connection point sees it.
class TestContainer final : public IConnectionPointContainer {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
    HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID, IConnectionPoint**) override { return E_NOTIMPL; }
    std::atomic<ULONG> references{0};
};

struct RunnerEventsTest : ::testing::Test {
    fake::FakeProcessApi system;
    std::shared_ptr<RunnerEvents> events = std::make_shared<RunnerEvents>(system);

    DWORD Advise(TestSink& sink) {
        DWORD cookie = 0;
        EXPECT_EQ(events->Advise(&sink, &cookie), S_OK);
        EXPECT_NE(cookie, 0u);
        return cookie;
    }
    void Lines(std::initializer_list<const wchar_t*> lines) {
        for (const wchar_t* line : lines) events->OutputLine(line);
    }
    // The object's release: its sinks' threads let them go (before they leave the stack).
    void CloseAndLetGo(std::initializer_list<TestSink*> sinks) {
        events->Close();
        for (TestSink* sink : sinks) EXPECT_TRUE(sink->UntilLetGo());
    }
};

TEST_F(RunnerEventsTest, EachSinkGetsEveryEventInOrderOnAThreadOfItsOwn) {
    TestSink first;
    TestSink second;
    Advise(first);
    Advise(second);
    Lines({L"a", L"b"});
    events->Exited(3);
    ASSERT_TRUE(first.UntilAccepted(L"exit:3"));
    ASSERT_TRUE(second.UntilAccepted(L"exit:3"));
    EXPECT_EQ(first.Accepted(), (Events{L"out:a", L"out:b", L"exit:3"}));
    EXPECT_EQ(second.Accepted(), (Events{L"out:a", L"out:b", L"exit:3"}));
    CloseAndLetGo({&first, &second});
}

// A busy host's refusals: the same event again after 50 ms, doubling to 1 s, nothing overtaking
// it, until the host takes it; a host that refuses for 1.5 s is asked about six times, not
// thousands.
TEST_F(RunnerEventsTest, ARefusedEventIsAskedAgainWithABackOffAndNothingOvertakesIt) {
    for (const HRESULT refusal : {RPC_E_CALL_REJECTED, RPC_E_SERVERCALL_RETRYLATER}) {
        SCOPED_TRACE(refusal);
        auto fresh = std::make_shared<RunnerEvents>(system);
        Clock::time_point first{};
        std::mutex mutex;
        TestSink sink([&](const std::wstring&, size_t call) {
            const std::lock_guard<std::mutex> lock(mutex);
            if (call == 0) first = Clock::now();
            return Clock::now() - first < std::chrono::milliseconds(1500) ? refusal : S_OK;
        });
        DWORD cookie = 0;
        ASSERT_EQ(fresh->Advise(&sink, &cookie), S_OK);
        for (const wchar_t* line : {L"a", L"b", L"c"}) fresh->OutputLine(line);
        fresh->Exited(0);
        ASSERT_TRUE(sink.UntilAccepted(L"exit:0"));
        EXPECT_EQ(sink.Accepted(), (Events{L"out:a", L"out:b", L"out:c", L"exit:0"}));
        const Events calls = sink.Calls();
        const size_t refused = calls.size() - 4;
        EXPECT_GE(refused, 4u);
        EXPECT_LE(refused, 8u);
        for (size_t i = 0; i < refused; ++i) EXPECT_EQ(calls[i], L"out:a");
        const std::vector<Clock::time_point> times = sink.Times();
        EXPECT_GE(times[1] - times[0], std::chrono::milliseconds(40));  // a pause, not a spin
        for (size_t i = 1; i + 1 < refused + 1; ++i) {
            EXPECT_LT(times[i + 1] - times[i], std::chrono::milliseconds(1900));  // at most 1 s
        }
        fresh->Close();
        EXPECT_TRUE(sink.UntilLetGo());
    }
}

// What each answer of a sink to its first event means: the event done (the sink stays and hears
// the rest, that event once), or the sink dropped (nothing more, its cookie no longer known,
// its reference let go).
TEST_F(RunnerEventsTest, WhatASinksAnswerMeans) {
    struct Case {
        HRESULT answer;
        bool kept;
    };
    const Case cases[] = {
        {S_OK, true},
        {S_FALSE, true},
        {DISP_E_MEMBERNOTFOUND, true},  // no handler written for it
        {DISP_E_UNKNOWNNAME, true},
        {DISP_E_BADPARAMCOUNT, true},   // a handler with another signature: that event skipped
        {DISP_E_TYPEMISMATCH, true},
        {RPC_E_DISCONNECTED, false},    // the client has gone
        {HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE), false},
        {HRESULT_FROM_WIN32(RPC_S_CALL_FAILED), false},
        {HRESULT_FROM_WIN32(RPC_S_CALL_FAILED_DNE), false},
        {RPC_E_SERVER_DIED, false},
        {RPC_E_SERVER_DIED_DNE, false},
        {CO_E_OBJNOTCONNECTED, false},
        {E_ACCESSDENIED, false},
        {E_FAIL, false},                // its handler failed
        {DISP_E_EXCEPTION, false},      // an error raised in the handler
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << row.answer);
        auto fresh = std::make_shared<RunnerEvents>(system);
        TestSink sink([&](const std::wstring&, size_t call) { return call == 0 ? row.answer : S_OK; });
        DWORD cookie = 0;
        ASSERT_EQ(fresh->Advise(&sink, &cookie), S_OK);
        fresh->OutputLine(L"a");
        ASSERT_TRUE(sink.UntilCalls(1));
        if (row.kept) {
            fresh->OutputLine(L"b");
            fresh->Exited(2);
            ASSERT_TRUE(sink.UntilAccepted(L"exit:2"));
            EXPECT_EQ(sink.Calls(), (Events{L"out:a", L"out:b", L"exit:2"}));
            EXPECT_EQ(fresh->Unadvise(cookie), S_OK);
        } else {
            ASSERT_TRUE(sink.UntilLetGo());
            fresh->OutputLine(L"b");
            fresh->Exited(2);
            EXPECT_EQ(sink.Calls(), (Events{L"out:a"}));
            EXPECT_EQ(fresh->Unadvise(cookie), CONNECT_E_NOCONNECTION);
            EXPECT_FALSE(fresh->HasSinks());
        }
        EXPECT_TRUE(sink.UntilLetGo());
    }
}

// A script sink or a VBA class with one Sub: not a handler for the lines, but for the exit.
TEST_F(RunnerEventsTest, ASinkWithOnlyAnExitedHandlerStillHearsTheExit) {
    TestSink onlyExited([](const std::wstring& event, size_t) {
        return event.rfind(L"exit:", 0) == 0 ? S_OK : DISP_E_MEMBERNOTFOUND;
    });
    Advise(onlyExited);
    Lines({L"one", L"two", L"three"});
    events->Exited(7);
    ASSERT_TRUE(onlyExited.UntilAccepted(L"exit:7"));
    EXPECT_EQ(onlyExited.Calls(), (Events{L"out:one", L"out:two", L"out:three", L"exit:7"}));
    CloseAndLetGo({&onlyExited});
}

TEST_F(RunnerEventsTest, UnadviseOfAnUnknownOrRemovedCookieIsNoConnection) {
    TestContainer container;
    RunnerConnectionPoint point(container, *events, [] { return S_OK; });
    TestSink sink;
    EXPECT_EQ(point.Unadvise(0), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(point.Unadvise(12345), CONNECT_E_NOCONNECTION);
    DWORD cookie = 0;
    ASSERT_EQ(point.Advise(&sink, &cookie), S_OK);
    EXPECT_EQ(point.Unadvise(cookie + 1), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(point.Unadvise(cookie), S_OK);
    EXPECT_EQ(point.Unadvise(cookie), CONNECT_E_NOCONNECTION);
    EXPECT_TRUE(sink.UntilLetGo());
    DWORD another = 0;
    ASSERT_EQ(point.Advise(&sink, &another), S_OK);
    EXPECT_NE(another, cookie);  // a cookie is never given twice
    EXPECT_EQ(point.Unadvise(another), S_OK);
    EXPECT_TRUE(sink.UntilLetGo());
}

TEST_F(RunnerEventsTest, AnAdviseThatCannotStartItsDeliveryFailsWithTheSystemsCodeAndKeepsNothing) {
    TestSink sink;
    system.failing = "CreateThread";
    system.failError = ERROR_NOT_ENOUGH_MEMORY;
    DWORD cookie = 99;
    EXPECT_EQ(events->Advise(&sink, &cookie), HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(cookie, 0u);
    EXPECT_FALSE(events->HasSinks());
    EXPECT_EQ(sink.references(), 0u);
    system.failing.clear();

    // The runner's own event thread that cannot start: the Advise is undone.
    TestContainer container;
    RunnerConnectionPoint point(container, *events, [] { return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY); });
    cookie = 99;
    EXPECT_EQ(point.Advise(&sink, &cookie), HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(cookie, 0u);
    EXPECT_FALSE(events->HasSinks());
    EXPECT_TRUE(sink.UntilLetGo());
    events->OutputLine(L"nobody");
    EXPECT_TRUE(sink.Calls().empty());

    system.failing = "CreateThread";
    EXPECT_EQ(point.Advise(&sink, &cookie), HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
    system.failing.clear();
    ASSERT_EQ(events->Advise(&sink, &cookie), S_OK);  // and the next one works
    EXPECT_EQ(events->Unadvise(cookie), S_OK);
    EXPECT_TRUE(sink.UntilLetGo());
}

TEST_F(RunnerEventsTest, ASinkWithoutTheEventsInterfaceCannotConnect) {
    TestSink plainDispatch(nullptr, /*answersEvents=*/false);
    DWORD cookie = 99;
    EXPECT_EQ(events->Advise(&plainDispatch, &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(plainDispatch.references(), 0u);
    EXPECT_EQ(events->Advise(nullptr, &cookie), E_POINTER);
    EXPECT_EQ(events->Advise(&plainDispatch, nullptr), E_POINTER);
    EXPECT_FALSE(events->HasSinks());
}

TEST_F(RunnerEventsTest, OneBlockedSinkDelaysOnlyItself) {
    TestSink blocked;
    TestSink listening;
    blocked.HoldCall(0);
    Advise(blocked);
    Advise(listening);
    Lines({L"a", L"b", L"c"});
    events->Exited(0);
    ASSERT_TRUE(blocked.UntilHolding());
    ASSERT_TRUE(listening.UntilAccepted(L"exit:0"));
    EXPECT_EQ(listening.Accepted(), (Events{L"out:a", L"out:b", L"out:c", L"exit:0"}));
    EXPECT_EQ(blocked.Calls(), (Events{L"out:a"}));
    blocked.Let();
    ASSERT_TRUE(blocked.UntilAccepted(L"exit:0"));
    EXPECT_EQ(blocked.Accepted(), (Events{L"out:a", L"out:b", L"out:c", L"exit:0"}));
    CloseAndLetGo({&blocked, &listening});
}

// The last release, also from inside a handler: back at once; the call in progress returns on
// its own, nothing starts after it, and the sink is let go.
TEST_F(RunnerEventsTest, CloseReturnsWhileASinkIsCalledAndNoEventStartsAfterIt) {
    TestSink sink;
    sink.HoldCall(0);
    Advise(sink);
    Lines({L"a", L"b"});
    ASSERT_TRUE(sink.UntilHolding());
    auto closing = std::async(std::launch::async, [&] { events->Close(); });
    ASSERT_TRUE(Returns(closing));
    events->Exited(0);
    events.reset();  // the object is gone; its sink's thread is not
    sink.Let();
    ASSERT_TRUE(sink.UntilLetGo());
    EXPECT_EQ(sink.Calls(), (Events{L"out:a"}));

    auto inHandler = std::make_shared<RunnerEvents>(system);
    std::promise<void> released;
    TestSink releasing([&](const std::wstring& event, size_t) {
        if (event == L"exit:5") {
            inHandler->Close();
            inHandler.reset();  // the handler lets go of the last reference
            released.set_value();
        }
        return S_OK;
    });
    DWORD cookie = 0;
    ASSERT_EQ(inHandler->Advise(&releasing, &cookie), S_OK);
    inHandler->Exited(5);
    auto done = released.get_future();
    ASSERT_TRUE(Returns(done));
    EXPECT_TRUE(releasing.UntilLetGo());
}

TEST_F(RunnerEventsTest, ASinkAdvisedAfterTheExitHearsItAtOnce) {
    events->Exited(4);
    TestSink late;
    Advise(late);
    ASSERT_TRUE(late.UntilAccepted(L"exit:4"));
    EXPECT_EQ(late.Calls(), (Events{L"exit:4"}));
    CloseAndLetGo({&late});
}

// The whole way, from the program's output through the runner's event thread: a handler that
// releases the process while its call runs is back at once, and the tree has ended.
TEST_F(RunnerEventsTest, AReleaseInsideAHandlerReturnsAtOnceAndEndsTheTree) {
    runner_test::CollectingLog log;
    runner::StartOptions options;
    options.commandLine = L"prog.exe";
    std::shared_ptr<runner::Process> process = runner::Process::Start(system, log, L"Start", options);
    std::promise<void> released;
    TestSink sink([&](const std::wstring& event, size_t) {
        if (event == L"out:first") {
            events->Close();
            process->Abandon();
            process.reset();
            released.set_value();
        }
        return S_OK;
    });
    Advise(sink);
    process->Listen(events);
    system.Write("first\nsecond\n");
    auto done = released.get_future();
    ASSERT_TRUE(Returns(done));
    EXPECT_EQ(system.terminated.size(), 1u);
    ASSERT_TRUE(sink.UntilLetGo());
    EXPECT_EQ(sink.Calls(), (Events{L"out:first"}));
}

// "IEnumConnectionPoints": Next, Skip, Reset and Clone over the one point.
TEST_F(RunnerEventsTest, TheListOfConnectionPointsHoldsTheOnePoint) {
    TestContainer container;
    RunnerConnectionPoint point(container, *events, [] { return S_OK; });
    ComPtr<IEnumConnectionPoints> list;
    ASSERT_EQ(component::ConnectionPointList::Create(point, 0, list.receive()), S_OK);
    EXPECT_EQ(container.references, 1u);  // the list holds the point, and so its container

    IConnectionPoint* found[2] = {};
    ULONG fetched = 9;
    ASSERT_EQ(list->Next(1, found, &fetched), S_OK);
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(found[0], &point);
    IID iid = {};
    EXPECT_EQ(found[0]->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, DIID__RunnerProcessEvents);
    found[0]->Release();
    EXPECT_EQ(list->Next(1, found, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(list->Next(1, found, nullptr), S_FALSE);  // one at a time needs no count

    EXPECT_EQ(list->Reset(), S_OK);
    EXPECT_EQ(list->Next(2, found, nullptr), E_POINTER);
    EXPECT_EQ(list->Next(2, found, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 1u);
    found[0]->Release();

    EXPECT_EQ(list->Reset(), S_OK);
    EXPECT_EQ(list->Skip(1), S_OK);
    EXPECT_EQ(list->Skip(1), S_FALSE);
    EXPECT_EQ(list->Reset(), S_OK);
    EXPECT_EQ(list->Skip(2), S_FALSE);

    EXPECT_EQ(list->Reset(), S_OK);
    ComPtr<IEnumConnectionPoints> copy;
    ASSERT_EQ(list->Clone(copy.receive()), S_OK);
    ASSERT_EQ(list->Next(1, found, nullptr), S_OK);  // the copy keeps its own place
    found[0]->Release();
    ASSERT_EQ(copy->Next(1, found, nullptr), S_OK);
    found[0]->Release();
    ComPtr<IEnumConnectionPoints> atEnd;
    ASSERT_EQ(copy->Clone(atEnd.receive()), S_OK);
    EXPECT_EQ(atEnd->Next(1, found, nullptr), S_FALSE);  // a copy starts where its original is
    EXPECT_EQ(list->Clone(nullptr), E_POINTER);

    ComPtr<IUnknown> unknown;
    EXPECT_EQ(list->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(unknown.receive())), S_OK);
    unknown = ComPtr<IUnknown>();
    list = ComPtr<IEnumConnectionPoints>();
    copy = ComPtr<IEnumConnectionPoints>();
    atEnd = ComPtr<IEnumConnectionPoints>();
    EXPECT_EQ(container.references, 0u);
}

}  // namespace
