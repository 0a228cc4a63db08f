#include "bench/SecondClient.h"

#include "bench/ThroughCom.h"
#include "bench/ThroughRunner.h"
#include "os/Bstr.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bench {

namespace {

// One call due every 10 ms: often enough to see a stall of the server's thread; a call takes
// 1-3 ms, so that after a stall the client catches up with its schedule within a few calls.
constexpr double kPeriodSeconds = 0.010;

// Nearest rank: the smallest value that at least `share` of the sorted samples do not exceed.
double Percentile(const std::vector<double>& sorted, double share) {
    if (sorted.empty()) return 0;
    const size_t rank = static_cast<size_t>(std::ceil(share * static_cast<double>(sorted.size())));
    return sorted[std::max<size_t>(rank, 1) - 1];
}

bool Inside(double moment, const std::vector<Window>& windows) {
    return std::any_of(windows.begin(), windows.end(), [&](const Window& window) {
        return moment >= window.from && moment < window.to;
    });
}

}  // namespace

SecondClient::SecondClient(const Stopwatch& clock)
    : clock_(clock), thread_([this] { CallRepeatedly(); }) {
    while (!started_) ::Sleep(1);
}

SecondClient::~SecondClient() { Stop(); }

std::vector<TimedCall> SecondClient::Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    return calls_;
}

void SecondClient::CallRepeatedly() {
    const ComApartment apartment;
    component::ComPtr<_morvaneRunner> runner;
    const HRESULT created = ::CoCreateInstance(
        CLSID_morvaneRunner, /*pUnkOuter=*/nullptr, CLSCTX_LOCAL_SERVER, IID__morvaneRunner,
        reinterpret_cast<void**>(runner.receive()));
    ready_ = SUCCEEDED(apartment.status()) && SUCCEEDED(created);
    started_ = true;
    for (double due = clock_.Seconds(); ready_ && running_; due += kPeriodSeconds) {
        const double early = due - clock_.Seconds();
        if (early > 0) ::Sleep(static_cast<DWORD>(early * 1000));
        os::Bstr path;
        TimedCall call;
        call.due = due;
        call.start = clock_.Seconds();
        call.failed = FAILED(runner->get_EnginePath(path.receive())) || path.size() == 0;
        call.seconds = clock_.Seconds() - call.start;
        calls_.push_back(call);
    }
}

Latency LatencyWithin(const std::vector<TimedCall>& calls, const std::vector<Window>& windows,
                      Measure measure) {
    Latency latency;
    std::vector<double> seconds;
    for (const TimedCall& call : calls) {
        const bool scheduled = measure == Measure::FromSchedule;
        if (!Inside(scheduled ? call.due : call.start, windows)) continue;
        ++latency.calls;
        if (call.failed) ++latency.failed;
        seconds.push_back(scheduled ? call.start + call.seconds - call.due : call.seconds);
    }
    std::sort(seconds.begin(), seconds.end());
    latency.p50 = Percentile(seconds, 0.50);
    latency.p95 = Percentile(seconds, 0.95);
    latency.max = seconds.empty() ? 0 : seconds.back();
    return latency;
}

void PrintSlowCalls(const std::string& name, const std::vector<TimedCall>& calls,
                    const std::vector<Window>& windows, double limit) {
    for (const Window& window : windows) {
        for (const TimedCall& call : calls) {
            if (call.seconds <= limit || !Inside(call.start, {window})) continue;
            std::printf("%s: a call %.4f s into a window of %.4f s took %.4f s\n", name.c_str(),
                        call.start - window.from, window.to - window.from, call.seconds);
        }
    }
}

void PrintLatency(const std::string& name, const Latency& latency) {
    std::printf("%s: %zu calls, p50 %.4f s, p95 %.4f s, max %.4f s, %zu failed\n", name.c_str(),
                latency.calls, latency.p50, latency.p95, latency.max, latency.failed);
    std::printf("LATENCY %s %zu %.6f %.6f %.6f %zu\n", name.c_str(), latency.calls, latency.p50,
                latency.p95, latency.max, latency.failed);
    std::fflush(stdout);
}

}  // namespace bench
