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
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using component::ComPtr;
using component::RunnerConnectionPoint;
using component::RunnerEvents;
using component::SinkPool;
using Clock = std::chrono::steady_clock;
using Events = std::vector<std::wstring>;

constexpr DISPID kOutputLine = 1;
constexpr DISPID kExited = 3;

// A call that must come back: a generous bound on an outcome, never a measure of time.
template <typename Future>
bool Returns(Future& future) {
    return future.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

// A condition that comes true on another thread: a generous bound, never a measure of time.
template <typename Condition>
bool Eventually(Condition condition) {
    for (const Clock::time_point end = Clock::now() + std::chrono::seconds(20); Clock::now() < end;) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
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
    // Lives on the test's stack: the count only tells whether the events still hold it. The
    // last release is done with the sink once it lets go of the lock: a test that sees the count
    // reach 0 may end the sink's life at once.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const std::lock_guard<std::mutex> lock(mutex_);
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

// The program's events as the test tells them: each reader takes them in order from the first,
// and the events' listener hears of each as it comes.
class ScriptedEvents : public std::enable_shared_from_this<ScriptedEvents> {
public:
    // The object's events, reading these.
    std::shared_ptr<RunnerEvents> Events(os::ProcessApi& system) {
        auto events = std::make_shared<RunnerEvents>(system, [self = shared_from_this()] {
            return std::make_unique<Reader>(self);
        });
        const std::lock_guard<std::mutex> lock(mutex_);
        listener_ = events;
        return events;
    }
    void OutputLine(const wchar_t* line) { Add({runner::ProcessEvent::Kind::OutputLine, line, 0}); }
    void ErrorLine(const wchar_t* line) { Add({runner::ProcessEvent::Kind::ErrorLine, line, 0}); }
    void Exited(DWORD code) { Add({runner::ProcessEvent::Kind::Exited, L"", code}); }
    size_t Readers() const { return readers_; }

private:
    class Reader final : public runner::EventReader {
    public:
        explicit Reader(std::shared_ptr<ScriptedEvents> events) : events_(std::move(events)) {
            ++events_->readers_;
        }
        ~Reader() override { --events_->readers_; }
        runner::ProcessEvent Next() noexcept override {
            const std::lock_guard<std::mutex> lock(events_->mutex_);
            const std::vector<runner::ProcessEvent>& told = events_->told_;
            if (next_ < told.size()) return told[next_++];
            runner::ProcessEvent none;
            if (!told.empty() && told.back().kind == runner::ProcessEvent::Kind::Exited) {
                none.kind = runner::ProcessEvent::Kind::Done;
            }
            return none;
        }

    private:
        const std::shared_ptr<ScriptedEvents> events_;
        size_t next_ = 0;
    };

    void Add(runner::ProcessEvent event) {
        std::shared_ptr<runner::ProcessListener> listener;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            told_.push_back(std::move(event));
            listener = listener_.lock();
        }
        if (listener) listener->EventsArrived();
    }

    std::mutex mutex_;
    std::vector<runner::ProcessEvent> told_;
    std::weak_ptr<runner::ProcessListener> listener_;
    std::atomic<size_t> readers_{0};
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
    runner_test::CollectingLog log;
    std::shared_ptr<ScriptedEvents> program = std::make_shared<ScriptedEvents>();
    std::shared_ptr<RunnerEvents> events = program->Events(system);

    DWORD Advise(TestSink& sink) {
        DWORD cookie = 0;
        EXPECT_EQ(events->Advise(&sink, &cookie), S_OK);
        EXPECT_NE(cookie, 0u);
        return cookie;
    }
    void Lines(std::initializer_list<const wchar_t*> lines) {
        for (const wchar_t* line : lines) program->OutputLine(line);
    }
    // A program of the fake's, and its object's events, as the process object has them.
    std::shared_ptr<runner::Process> StartProgram() {
        runner::StartOptions options;
        options.commandLine = L"prog.exe";
        return runner::Process::Start(system, log, L"Start", options);
    }
    std::shared_ptr<RunnerEvents> EventsOf(const std::shared_ptr<runner::Process>& process) {
        const std::weak_ptr<runner::Process> program = process;
        return std::make_shared<RunnerEvents>(system, [program] { return program.lock()->ReadEvents(); });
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
    program->Exited(3);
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
        auto freshProgram = std::make_shared<ScriptedEvents>();
        auto fresh = freshProgram->Events(system);
        Clock::time_point first{};
        std::mutex mutex;
        TestSink sink([&](const std::wstring&, size_t call) {
            const std::lock_guard<std::mutex> lock(mutex);
            if (call == 0) first = Clock::now();
            return Clock::now() - first < std::chrono::milliseconds(1500) ? refusal : S_OK;
        });
        DWORD cookie = 0;
        ASSERT_EQ(fresh->Advise(&sink, &cookie), S_OK);
        for (const wchar_t* line : {L"a", L"b", L"c"}) freshProgram->OutputLine(line);
        freshProgram->Exited(0);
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
        auto freshProgram = std::make_shared<ScriptedEvents>();
        auto fresh = freshProgram->Events(system);
        TestSink sink([&](const std::wstring&, size_t call) { return call == 0 ? row.answer : S_OK; });
        DWORD cookie = 0;
        ASSERT_EQ(fresh->Advise(&sink, &cookie), S_OK);
        freshProgram->OutputLine(L"a");
        ASSERT_TRUE(sink.UntilCalls(1));
        if (row.kept) {
            freshProgram->OutputLine(L"b");
            freshProgram->Exited(2);
            ASSERT_TRUE(sink.UntilAccepted(L"exit:2"));
            EXPECT_EQ(sink.Calls(), (Events{L"out:a", L"out:b", L"exit:2"}));
            EXPECT_EQ(fresh->Unadvise(cookie), S_OK);
        } else {
            ASSERT_TRUE(sink.UntilLetGo());
            freshProgram->OutputLine(L"b");
            freshProgram->Exited(2);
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
    program->Exited(7);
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

    // The runner's listening that cannot start: the Advise is undone.
    TestContainer container;
    RunnerConnectionPoint point(container, *events, [] { return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY); });
    cookie = 99;
    EXPECT_EQ(point.Advise(&sink, &cookie), HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(cookie, 0u);
    EXPECT_FALSE(events->HasSinks());
    EXPECT_TRUE(sink.UntilLetGo());
    program->OutputLine(L"nobody");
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
    program->Exited(0);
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
    program->Exited(0);
    events.reset();  // the object is gone; its sink's thread is not
    sink.Let();
    ASSERT_TRUE(sink.UntilLetGo());
    EXPECT_EQ(sink.Calls(), (Events{L"out:a"}));

    auto handlersProgram = std::make_shared<ScriptedEvents>();
    auto inHandler = handlersProgram->Events(system);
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
    handlersProgram->Exited(5);
    auto done = released.get_future();
    ASSERT_TRUE(Returns(done));
    EXPECT_TRUE(releasing.UntilLetGo());
}

// Every line from the first, then the exit, also for a sink that comes after the end.
TEST_F(RunnerEventsTest, ASinkAdvisedLaterHearsEveryLineFromTheFirstThenTheExit) {
    program->OutputLine(L"early");
    TestSink second;
    TestSink late;
    TestSink first;
    Advise(first);
    program->ErrorLine(L"oops");
    Advise(second);
    program->OutputLine(L"later");
    program->Exited(4);
    Advise(late);
    for (TestSink* sink : {&first, &second, &late}) {
        ASSERT_TRUE(sink->UntilAccepted(L"exit:4"));
        EXPECT_EQ(sink->Calls(), (Events{L"out:early", L"err:oops", L"out:later", L"exit:4"}));
    }
    CloseAndLetGo({&first, &second, &late});
}

// The whole way, from the program's output through the sink's reader: a handler that releases
// the process while its call runs is back at once, and the tree has ended.
TEST_F(RunnerEventsTest, AReleaseInsideAHandlerReturnsAtOnceAndEndsTheTree) {
    std::shared_ptr<runner::Process> process = StartProgram();
    auto processEvents = EventsOf(process);
    std::promise<void> released;
    TestSink sink([&](const std::wstring& event, size_t) {
        if (event == L"out:first") {
            processEvents->Close();
            process->Abandon();
            process.reset();
            released.set_value();
        }
        return S_OK;
    });
    DWORD cookie = 0;
    ASSERT_EQ(processEvents->Advise(&sink, &cookie), S_OK);
    process->Listen(processEvents);
    system.Write("first\nsecond\n");
    auto done = released.get_future();
    ASSERT_TRUE(Returns(done));
    EXPECT_EQ(system.terminated.size(), 1u);
    ASSERT_TRUE(sink.UntilLetGo());
    EXPECT_EQ(sink.Calls(), (Events{L"out:first"}));
}

// The pauses of a sink that keeps refusing, as the clock sees them: 50 ms, doubling, then 1 s
// for as long as it refuses.
TEST_F(RunnerEventsTest, ARefusingSinksPausesDoubleFrom50MsUpToOneSecond) {
    system.pausesPassAtOnce = true;
    TestSink sink([](const std::wstring&, size_t call) { return call < 8 ? RPC_E_CALL_REJECTED : S_OK; });
    Advise(sink);
    Lines({L"a"});
    program->Exited(0);
    ASSERT_TRUE(sink.UntilAccepted(L"exit:0"));
    EXPECT_EQ(system.timedWaits, (std::vector<DWORD>{50, 100, 200, 400, 800, 1000, 1000, 1000}));
    EXPECT_EQ(sink.Accepted(), (Events{L"out:a", L"exit:0"}));
    CloseAndLetGo({&sink});
}

// Once Unadvise has returned, a sink that refuses for ever is called no more, and the thread
// that served it is free within 1 s.
TEST_F(RunnerEventsTest, AfterUnadviseNoCallReachesASinkThatRefusesForEver) {
    TestSink sink([](const std::wstring&, size_t) { return RPC_E_CALL_REJECTED; });
    const DWORD cookie = Advise(sink);
    Lines({L"a"});
    ASSERT_TRUE(sink.UntilCalls(3));
    ASSERT_EQ(events->Unadvise(cookie), S_OK);
    const Clock::time_point unadvised = Clock::now();
    const size_t calls = sink.Calls().size();
    ASSERT_TRUE(sink.UntilLetGo());
    const std::shared_ptr<SinkPool> pool = SinkPool::For(system);
    EXPECT_TRUE(Eventually([&] { return pool->BusyThreads() == 0; }));
    EXPECT_LT(Clock::now() - unadvised, std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // longer than any pause
    EXPECT_EQ(sink.Calls().size(), calls);
}

// Many sinks at once, some refusing now and then, some advised in the middle of the lines:
// each hears every line from the first in order, then Exited, on the pool's few threads.
TEST_F(RunnerEventsTest, EachSinksOrderHoldsUnderThePool) {
    constexpr size_t kSinks = 12;
    constexpr int kLines = 600;  // more than one turn's events
    std::vector<std::unique_ptr<TestSink>> sinks;
    for (size_t i = 0; i < kSinks; ++i) {
        sinks.push_back(std::make_unique<TestSink>([i](const std::wstring&, size_t call) {
            return i % 3 == 0 && call % 97 == 5 ? RPC_E_CALL_REJECTED : S_OK;
        }));
    }
    Events expected;
    for (int line = 0; line < kLines; ++line) {
        if (line == 0 || line == kLines / 2) {
            for (size_t i = line == 0 ? 0 : kSinks / 2; i < (line == 0 ? kSinks / 2 : kSinks); ++i) {
                Advise(*sinks[i]);
            }
        }
        const std::wstring text = L"line " + std::to_wstring(line);
        program->OutputLine(text.c_str());
        expected.push_back(L"out:" + text);
    }
    program->Exited(9);
    expected.push_back(L"exit:9");
    for (const auto& sink : sinks) {
        ASSERT_TRUE(sink->UntilAccepted(L"exit:9"));
        EXPECT_EQ(sink->Accepted(), expected);
    }
    EXPECT_LE(SinkPool::For(system)->Threads(), SinkPool::kMostThreads);
    events->Close();
    for (const auto& sink : sinks) EXPECT_TRUE(sink->UntilLetGo());
}

// A sink with nothing to deliver holds no thread, before Exited and after it; news brings one.
TEST_F(RunnerEventsTest, NoThreadIsHeldAtRest) {
    TestSink first;
    TestSink second;
    Advise(first);
    Advise(second);
    Lines({L"x"});
    ASSERT_TRUE(first.UntilAccepted(L"out:x"));
    ASSERT_TRUE(second.UntilAccepted(L"out:x"));
    const std::shared_ptr<SinkPool> pool = SinkPool::For(system);
    EXPECT_TRUE(Eventually([&] { return pool->Threads() == 0; }));
    EXPECT_TRUE(events->HasSinks());
    program->Exited(1);
    ASSERT_TRUE(first.UntilAccepted(L"exit:1"));
    ASSERT_TRUE(second.UntilAccepted(L"exit:1"));
    EXPECT_TRUE(Eventually([&] { return pool->Threads() == 0; }));
    EXPECT_EQ(program->Readers(), 2u);
    CloseAndLetGo({&first, &second});
    EXPECT_TRUE(Eventually([&] { return program->Readers() == 0; }));
}

// A thread that cannot be made: news for a sink at rest waits for the next thread that can, and
// then comes in order; an Unadvise meanwhile returns at once and the sink is let go once a
// thread can be made. A stop event that cannot be made fails the Advise and keeps nothing.
TEST_F(RunnerEventsTest, ThreadsOrEventsThatCannotBeMadeLoseNoEventAndLeaveNothing) {
    TestSink sink;
    const DWORD cookie = Advise(sink);
    Lines({L"a"});
    ASSERT_TRUE(sink.UntilAccepted(L"out:a"));
    const std::shared_ptr<SinkPool> pool = SinkPool::For(system);
    ASSERT_TRUE(Eventually([&] { return pool->Threads() == 0; }));
    system.failing = "CreateThread";
    system.failError = ERROR_NOT_ENOUGH_MEMORY;
    Lines({L"b"});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sink.Calls(), (Events{L"out:a"}));
    system.failing.clear();
    Lines({L"c"});
    ASSERT_TRUE(sink.UntilAccepted(L"out:c"));
    EXPECT_EQ(sink.Calls(), (Events{L"out:a", L"out:b", L"out:c"}));

    ASSERT_TRUE(Eventually([&] { return pool->Threads() == 0; }));
    system.failing = "CreateThread";
    auto unadvised = std::async(std::launch::async, [&] { return events->Unadvise(cookie); });
    ASSERT_TRUE(Returns(unadvised));
    EXPECT_EQ(unadvised.get(), S_OK);
    EXPECT_EQ(sink.references(), 1u) << "let go on the Unadvise's thread";
    system.failing.clear();
    TestSink other;
    Advise(other);  // its thread lets the first sink go too
    EXPECT_TRUE(sink.UntilLetGo());

    system.failing = "CreateEvent";
    TestSink refused;
    DWORD none = 99;
    EXPECT_EQ(events->Advise(&refused, &none), HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(refused.references(), 0u);
    system.failing.clear();
    CloseAndLetGo({&other});
}

// The runner's listening that failed (its exit could not be watched) is started again by the
// next Advise: that sink hears the lines that come afterwards.
TEST_F(RunnerEventsTest, AnAdviseAfterAListeningThatFailedStillHearsTheLines) {
    std::shared_ptr<runner::Process> process = StartProgram();
    auto processEvents = EventsOf(process);
    component::Listening listening([&] { process->Listen(processEvents); });
    TestContainer container;
    RunnerConnectionPoint point(container, *processEvents, [&] { return listening.Start(); });
    TestSink sink;
    system.failing = "RegisterWait";
    system.failError = ERROR_NOT_ENOUGH_MEMORY;
    DWORD cookie = 0;
    EXPECT_EQ(point.Advise(&sink, &cookie), HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_TRUE(sink.UntilLetGo());
    system.failing.clear();
    ASSERT_EQ(point.Advise(&sink, &cookie), S_OK);
    system.Write("after\n");
    ASSERT_TRUE(sink.UntilAccepted(L"out:after"));
    system.CloseOutput();
    system.Exit(0);
    ASSERT_TRUE(sink.UntilAccepted(L"exit:0"));
    EXPECT_EQ(sink.Accepted(), (Events{L"out:after", L"exit:0"}));
    EXPECT_EQ(point.Unadvise(cookie), S_OK);
    EXPECT_TRUE(sink.UntilLetGo());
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
