#include "component/runner/SinkDelivery.h"

#include "os/Bstr.h"
#include "os/Variant.h"

#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <new>
#include <utility>

namespace component {

namespace {

// A busy client is asked again after this, then after twice as long each time, up to the
// longest pause: soon enough for a dialog closed a moment ago, rarely enough to cost nothing.
constexpr DWORD kFirstPause = 50;
constexpr DWORD kLongestPause = 1000;
// A sink that keeps having events gives its thread to the others that wait after this many.
constexpr size_t kEventsPerTurn = 256;
// A pool thread with nothing to do for this long leaves.
constexpr auto kIdleEnd = std::chrono::milliseconds(1000);

}  // namespace

SinkAnswer MeaningOf(HRESULT answer) {
    if (SUCCEEDED(answer)) return SinkAnswer::Done;
    switch (answer) {
    case RPC_E_CALL_REJECTED:
    case RPC_E_SERVERCALL_RETRYLATER:
        return SinkAnswer::Retry;
    case DISP_E_MEMBERNOTFOUND:
    case DISP_E_UNKNOWNNAME:
    case DISP_E_BADPARAMCOUNT:
    case DISP_E_TYPEMISMATCH:
        return SinkAnswer::Done;
    default:
        return SinkAnswer::Drop;
    }
}

// ---- the pool ------------------------------------------------------------------------------

std::shared_ptr<SinkPool> SinkPool::For(os::ProcessApi& system) {
    static std::mutex mutex;
    static std::map<os::ProcessApi*, std::shared_ptr<SinkPool>> pools;
    const std::lock_guard<std::mutex> lock(mutex);
    std::shared_ptr<SinkPool>& known = pools[&system];
    if (!known) known = std::make_shared<SinkPool>(system);
    return known;
}

HRESULT SinkPool::Serve(std::shared_ptr<SinkDelivery> delivery) noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!delivery->waiting_) Append(std::move(delivery));
    return GrowIfNoneFree(lock);
}

void SinkPool::Append(std::shared_ptr<SinkDelivery> delivery) {
    delivery->waiting_ = true;
    SinkDelivery* const added = delivery.get();
    if (last_) {
        last_->nextWaiting_ = std::move(delivery);
    } else {
        first_ = std::move(delivery);
    }
    last_ = added;
    ++waitingCount_;
}

// A thread that is free takes the sink; otherwise one more, while the bound allows.
HRESULT SinkPool::GrowIfNoneFree(std::unique_lock<std::mutex>& lock) noexcept {
    if (idle_ > 0) ready_.notify_one();
    if (waitingCount_ <= idle_ || threads_ >= kMostThreads) return S_OK;
    ++threads_;
    ++idle_;  // counted as free until it runs: it takes one of those waiting
    lock.unlock();
    HRESULT made = E_OUTOFMEMORY;
    try {
        // The thread's own reference: the pool lives while any of its threads runs.
        auto owned = std::make_unique<std::shared_ptr<SinkPool>>(shared_from_this());
        const os::ProcessHandle thread(system_, system_.CreateThread(&SinkPool::Main, owned.get()));
        if (thread) {
            owned.release();  // the thread's now; nobody joins it
            made = S_OK;
        } else if (const DWORD error = system_.GetLastError(); error != ERROR_SUCCESS) {
            made = HRESULT_FROM_WIN32(error);
        }
    } catch (const std::bad_alloc&) {
    }
    lock.lock();
    if (SUCCEEDED(made)) return S_OK;
    --threads_;
    --idle_;
    return threads_ > 0 ? S_OK : made;  // a running thread takes it when it comes free
}

HRESULT SinkPool::Grow() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    return GrowIfNoneFree(lock);
}

void SinkPool::Withdraw(const SinkDelivery& delivery) noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!delivery.waiting_) return;
    std::shared_ptr<SinkDelivery>* link = &first_;
    SinkDelivery* previous = nullptr;
    while (link->get() != &delivery) {
        previous = link->get();
        link = &previous->nextWaiting_;
    }
    std::shared_ptr<SinkDelivery> removed = std::move(*link);
    *link = std::move(removed->nextWaiting_);
    removed->waiting_ = false;
    --waitingCount_;
    if (last_ == &delivery) last_ = previous;
}

std::shared_ptr<SinkDelivery> SinkPool::TakeFirst() {
    std::shared_ptr<SinkDelivery> taken = std::move(first_);
    first_ = std::move(taken->nextWaiting_);
    if (!first_) last_ = nullptr;
    taken->waiting_ = false;
    --waitingCount_;
    return taken;
}

size_t SinkPool::Threads() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
}

size_t SinkPool::BusyThreads() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return threads_ - idle_;
}

DWORD WINAPI SinkPool::Main(LPVOID parameter) {
    const std::unique_ptr<std::shared_ptr<SinkPool>> owned(
        static_cast<std::shared_ptr<SinkPool>*>(parameter));
    (*owned)->Work();
    return 0;
}

void SinkPool::Work() noexcept {
    const HRESULT joined = ::CoInitializeEx(/*pvReserved=*/nullptr, COINIT_MULTITHREADED);
    std::unique_lock<std::mutex> lock(mutex_);
    --idle_;  // it runs now
    while (SUCCEEDED(joined)) {
        if (!first_) {
            ++idle_;
            const bool news = ready_.wait_for(lock, kIdleEnd, [this] { return first_ != nullptr; });
            --idle_;
            if (!news) break;
        }
        std::shared_ptr<SinkDelivery> delivery = TakeFirst();
        lock.unlock();
        const bool more = delivery->Serve();
        if (!more) delivery.reset();  // outside the lock: its last reference may go here
        lock.lock();
        if (more) Append(std::move(delivery));  // after the others that wait
    }
    --threads_;
    // A thread that could not join the apartment leaves the sinks to another.
    if (first_ && threads_ > 0 && idle_ > 0) ready_.notify_one();
    lock.unlock();
    if (SUCCEEDED(joined)) ::CoUninitialize();
}

// ---- one sink ------------------------------------------------------------------------------

SinkDelivery::SinkDelivery(os::ProcessApi& system, std::shared_ptr<SinkPool> pool,
                           ComPtr<IDispatch> sink, std::unique_ptr<runner::EventReader> reader,
                           std::function<void()> dropped)
    : system_(system), pool_(std::move(pool)), sink_(std::move(sink)),
      reader_(std::move(reader)), dropped_(std::move(dropped)), stopEvent_(system) {}

HRESULT SinkDelivery::Prepare() noexcept {
    stopEvent_.Reset(system_.CreateEventW(/*bManualReset=*/TRUE, /*bInitialState=*/FALSE));
    if (stopEvent_) return S_OK;
    const DWORD error = system_.GetLastError();
    return error == ERROR_SUCCESS ? E_OUTOFMEMORY : HRESULT_FROM_WIN32(error);
}

HRESULT SinkDelivery::Wake() noexcept {
    bool kept = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return S_OK;
        kept = scheduled_;
        again_ = kept;
        scheduled_ = true;
    }
    // Already kept: a thread that could not be made before may be made now.
    return kept ? pool_->Grow() : pool_->Serve(shared_from_this());
}

void SinkDelivery::Stop() noexcept {
    bool idle = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        idle = !scheduled_;
        scheduled_ = true;
    }
    system_.SetEvent(stopEvent_.get());
    // An idle sink is handed to a thread only to be let go there.
    if (idle) (void)pool_->Serve(shared_from_this());
}

bool SinkDelivery::Stopped() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

bool SinkDelivery::Serve() noexcept {
    for (size_t told = 0;; ++told) {
        if (Stopped()) {
            LetGo();
            return false;
        }
        if (told == kEventsPerTurn) return true;
        const runner::ProcessEvent event = reader_->Next();
        using Kind = runner::ProcessEvent::Kind;
        if (event.kind == Kind::Nothing || event.kind == Kind::Done) {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (stopped_) continue;  // let go on this thread
            if (std::exchange(again_, false) && event.kind == Kind::Nothing) continue;
            scheduled_ = false;  // idle: the next news hands it to a thread again
            return false;
        }
        if (Deliver(event) == SinkAnswer::Drop) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                stopped_ = true;
            }
            dropped_();
            LetGo();
            return false;
        }
    }
}

void SinkDelivery::LetGo() noexcept {
    sink_ = ComPtr<IDispatch>();  // inside the apartment, on this thread
    reader_.reset();
}

// One event, asked again for as long as the client is busy.
SinkAnswer SinkDelivery::Deliver(const runner::ProcessEvent& event) {
    DWORD pause = kFirstPause;
    for (;;) {
        HRESULT answer = S_OK;
        try {
            answer = Call(event);
        } catch (const std::bad_alloc&) {
            return SinkAnswer::Done;  // no memory for its text: this event is lost, only
        }
        const SinkAnswer meaning = MeaningOf(answer);
        if (meaning != SinkAnswer::Retry) return meaning;
        if (!PauseUnlessStopped(pause)) return SinkAnswer::Done;
        pause = std::min(pause * 2, kLongestPause);
    }
}

HRESULT SinkDelivery::Call(const runner::ProcessEvent& event) {
    os::Variant argument;
    DISPID id = kExitedEvent;
    if (event.kind == runner::ProcessEvent::Kind::Exited) {
        argument.get()->vt = VT_I4;
        argument.get()->lVal = static_cast<LONG>(event.exitCode);
    } else {
        id = event.kind == runner::ProcessEvent::Kind::ErrorLine ? kErrorLineEvent
                                                                  : kOutputLineEvent;
        argument.get()->bstrVal = os::Bstr(event.line).Detach();
        argument.get()->vt = VT_BSTR;
    }
    DISPPARAMS parameters = {argument.get(), /*rgdispidNamedArgs=*/nullptr, /*cArgs=*/1,
                             /*cNamedArgs=*/0};
    EXCEPINFO exception = {};
    const HRESULT answer = sink_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                                         &parameters, /*pVarResult=*/nullptr, &exception,
                                         /*puArgErr=*/nullptr);
    ::SysFreeString(exception.bstrSource);
    ::SysFreeString(exception.bstrDescription);
    ::SysFreeString(exception.bstrHelpFile);
    return answer;
}

bool SinkDelivery::PauseUnlessStopped(DWORD milliseconds) {
    return system_.WaitForSingleObject(stopEvent_.get(), milliseconds) == WAIT_TIMEOUT;
}

}  // namespace component
