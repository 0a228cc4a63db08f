#include "component/runner/SinkDelivery.h"

#include "os/Bstr.h"
#include "os/ProcessHandle.h"
#include "os/Variant.h"

#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>

namespace component {

namespace {

// A busy client is asked again after this, then after twice as long each time, up to the
// longest pause: soon enough for a dialog closed a moment ago, rarely enough to cost nothing.
constexpr DWORD kFirstPause = 50;
constexpr DWORD kLongestPause = 1000;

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

SinkDelivery::SinkDelivery(os::ProcessApi& system, ComPtr<IDispatch> sink,
                           std::function<void()> dropped)
    : system_(system), sink_(std::move(sink)), dropped_(std::move(dropped)) {}

SinkDelivery::~SinkDelivery() = default;

HRESULT SinkDelivery::Start() noexcept {
    try {
        // The thread's own reference: it keeps the delivery for as long as it runs.
        auto owned = std::make_unique<std::shared_ptr<SinkDelivery>>(shared_from_this());
        const os::ProcessHandle thread(system_,
                                       system_.CreateThread(&SinkDelivery::Main, owned.get()));
        if (!thread) {
            const DWORD error = system_.GetLastError();
            return error == ERROR_SUCCESS ? E_OUTOFMEMORY : HRESULT_FROM_WIN32(error);
        }
        owned.release();  // the thread's now; nobody joins it
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

void SinkDelivery::Queue(SinkEvent event) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return;
        queue_.push_back(std::move(event));
    }
    changed_.notify_all();
}

void SinkDelivery::Stop() noexcept {
    std::deque<SinkEvent> left;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        left.swap(queue_);
    }
    changed_.notify_all();
}

DWORD WINAPI SinkDelivery::Main(LPVOID parameter) {
    const std::unique_ptr<std::shared_ptr<SinkDelivery>> owned(
        static_cast<std::shared_ptr<SinkDelivery>*>(parameter));
    (*owned)->Run();
    return 0;
}

void SinkDelivery::Run() {
    const HRESULT joined = ::CoInitializeEx(/*pvReserved=*/nullptr, COINIT_MULTITHREADED);
    bool drop = FAILED(joined);
    SinkEvent event;
    while (!drop && Next(event)) drop = Deliver(event) == SinkAnswer::Drop;
    if (drop) {
        Stop();
        dropped_();
    }
    sink_ = ComPtr<IDispatch>();  // inside the apartment, on this thread
    if (SUCCEEDED(joined)) ::CoUninitialize();
}

bool SinkDelivery::Next(SinkEvent& event) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
    if (stopped_) return false;
    event = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

// One event, asked again for as long as the client is busy.
SinkAnswer SinkDelivery::Deliver(const SinkEvent& event) {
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

HRESULT SinkDelivery::Call(const SinkEvent& event) {
    os::Variant argument;
    if (event.id == kExitedEvent) {
        argument.get()->vt = VT_I4;
        argument.get()->lVal = event.exitCode;
    } else {
        argument.get()->bstrVal = os::Bstr(event.text ? *event.text : std::wstring()).Detach();
        argument.get()->vt = VT_BSTR;
    }
    DISPPARAMS parameters = {argument.get(), /*rgdispidNamedArgs=*/nullptr, /*cArgs=*/1,
                             /*cNamedArgs=*/0};
    EXCEPINFO exception = {};
    const HRESULT answer = sink_->Invoke(event.id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                                         &parameters, /*pVarResult=*/nullptr, &exception,
                                         /*puArgErr=*/nullptr);
    ::SysFreeString(exception.bstrSource);
    ::SysFreeString(exception.bstrDescription);
    ::SysFreeString(exception.bstrHelpFile);
    return answer;
}

bool SinkDelivery::PauseUnlessStopped(DWORD milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !changed_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                              [this] { return stopped_; });
}

}  // namespace component
