#pragma once
// What the runner's tests share: a log that keeps its entries, and the fixture programs' paths.

#include "FakeProcessApi.h"
#include "log/LogSink.h"
#include "runner/Runner.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace runner_test {

class CollectingLog : public logging::LogSink {
public:
    void Write(std::wstring_view message) override { entries.emplace_back(message); }
    void WriteWithAnsiTail(std::wstring_view head, std::string& tail) override {
        entries.emplace_back(std::wstring(head) + std::wstring(tail.begin(), tail.end()));
    }
    std::vector<std::wstring> entries;
};

// build/fixtures/<name>.exe, found from this test program's place in build/tests/unit.
inline std::wstring FixturePath(const std::wstring& name) {
    wchar_t path[MAX_PATH * 4] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    std::wstring directory(path);
    for (int up = 0; up < 3; ++up) directory.resize(directory.find_last_of(L"\\/"));
    return directory + L"\\fixtures\\" + name + L".exe";
}

// Everything the runner opened through the fake is closed again.
inline void ExpectNothingLeft(const fake::FakeProcessApi& system) {
    EXPECT_TRUE(system.OpenFakeHandles().empty());
    EXPECT_EQ(system.LiveBlocks(), 0u);
}

// Where a call stands among those the fake recorded (their count when it is not there).
inline size_t IndexOf(const fake::FakeProcessApi& system, const std::string& call) {
    const std::vector<std::string> calls = system.Calls();
    return static_cast<size_t>(std::find(calls.begin(), calls.end(), call) - calls.begin());
}

// What a sink would hear: a reader of the process's events of its own, taken on a thread of the
// test's whenever the listener is told of news ("out <line>", "err <line>", "exited <code>", and
// "done" once nothing more can come).
class EventLog : public runner::ProcessListener {
public:
    explicit EventLog(std::unique_ptr<runner::EventReader> reader)
        : reader_(std::move(reader)), thread_([this] { Take(); }) {}
    ~EventLog() override {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            leaving_ = true;
            held_ = false;
        }
        changed_.notify_all();
        thread_.join();
    }
    void EventsArrived() noexcept override {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ++news_;
        }
        changed_.notify_all();
    }
    // The next line waits until Let() while held.
    void HoldLines() {
        const std::lock_guard<std::mutex> lock(mutex_);
        held_ = true;
    }
    void Let() {
        const std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    bool UntilHolding() {
        return UntilHolds([&] { return holding_; });
    }
    bool Until(const std::wstring& event) {
        return UntilHolds([&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
    }
    std::vector<std::wstring> Events() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // Tellings of news so far.
    size_t News() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return news_;
    }

private:
    template <typename Predicate>
    bool UntilHolds(Predicate predicate) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), predicate);
    }
    void Take() {
        size_t seen = 0;
        for (;;) {
            const runner::ProcessEvent event = reader_->Next();
            std::unique_lock<std::mutex> lock(mutex_);
            if (event.kind == runner::ProcessEvent::Kind::Nothing) {
                changed_.wait(lock, [&] { return leaving_ || news_ != seen; });
                seen = news_;
                if (leaving_) return;
                continue;
            }
            if (event.kind == runner::ProcessEvent::Kind::OutputLine) {
                holding_ = held_;
                changed_.notify_all();
                changed_.wait(lock, [&] { return !held_; });
                holding_ = false;
            }
            switch (event.kind) {
            case runner::ProcessEvent::Kind::OutputLine: events_.push_back(L"out " + event.line); break;
            case runner::ProcessEvent::Kind::ErrorLine: events_.push_back(L"err " + event.line); break;
            case runner::ProcessEvent::Kind::Exited:
                events_.push_back(L"exited " + std::to_wstring(event.exitCode));
                break;
            default: events_.push_back(L"done"); break;
            }
            changed_.notify_all();
            if (event.kind == runner::ProcessEvent::Kind::Done) return;
        }
    }

    std::unique_ptr<runner::EventReader> reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::wstring> events_;
    size_t news_ = 0;
    bool held_ = false;
    bool holding_ = false;
    bool leaving_ = false;
    std::thread thread_;  // last: it starts once the rest is there
};

// The one listener of a process, for several logs.
class Listeners : public runner::ProcessListener {
public:
    std::shared_ptr<EventLog> Add(runner::Process& process) {
        auto log = std::make_shared<EventLog>(process.ReadEvents());
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            logs_.push_back(log);
        }
        log->EventsArrived();
        return log;
    }
    void EventsArrived() noexcept override {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const std::shared_ptr<EventLog>& log : logs_) log->EventsArrived();
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<EventLog>> logs_;
};

// A log of `process`'s events that listens to it.
inline std::shared_ptr<EventLog> Follow(runner::Process& process) {
    auto log = std::make_shared<EventLog>(process.ReadEvents());
    process.Listen(log);
    return log;
}

}  // namespace runner_test
