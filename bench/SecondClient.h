#pragma once
// A second client of the same server, on a thread with an apartment of its own: it calls the
// runner's EnginePath on a fixed schedule while the first client's call runs, and keeps when
// each call was due, when it began and how long it took to come back. A call that comes back
// late makes the next ones start late; counted from when they were due, the time the server
// did not answer weighs as much as it lasted, not as one slow call.

#include "bench/Stopwatch.h"

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace bench {

struct TimedCall {
    double due = 0;      // on the shared clock
    double start = 0;
    double seconds = 0;  // until the answer arrived
    bool failed = false;
};

// A stretch of the shared clock: [from, to).
struct Window {
    double from = 0;
    double to = 0;
};

class SecondClient {
public:
    // Starts the thread and waits until it has its own object of the server.
    explicit SecondClient(const Stopwatch& clock);
    SecondClient(const SecondClient&) = delete;
    SecondClient& operator=(const SecondClient&) = delete;
    ~SecondClient();

    bool ready() const { return ready_; }
    std::vector<TimedCall> Stop();  // every call made, in order

private:
    void CallRepeatedly();

    const Stopwatch& clock_;
    std::atomic<bool> running_{true};
    std::atomic<bool> started_{false};
    bool ready_ = false;
    std::vector<TimedCall> calls_;
    std::thread thread_;
};

struct Latency {
    size_t calls = 0;
    size_t failed = 0;
    double p50 = 0;
    double p95 = 0;
    double max = 0;
};

enum class Measure {
    AsCalled,      // from each call's start, among the calls that began inside the windows
    FromSchedule,  // from when each call was due, among the calls due inside the windows
};
Latency LatencyWithin(const std::vector<TimedCall>& calls, const std::vector<Window>& windows,
                      Measure measure);

// For a reader: each call slower than `limit` that began inside a window, with when it began
// (seconds into its window, and the window's length).
void PrintSlowCalls(const std::string& name, const std::vector<TimedCall>& calls,
                    const std::vector<Window>& windows, double limit);

// "LATENCY <case> <calls> <p50> <p95> <max> <failed>", after a line for a reader.
void PrintLatency(const std::string& name, const Latency& latency);

}  // namespace bench
