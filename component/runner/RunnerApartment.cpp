#include "component/runner/RunnerApartment.h"

#include <objbase.h>

#include <system_error>
#include <utility>

namespace component {

RunnerApartment& RunnerApartment::Instance() {
    static RunnerApartment apartment;
    return apartment;
}

void RunnerApartment::Stop() {
    if (!thread_.joinable()) return;
    Ask(Request::End);
    thread_.join();
}

HRESULT RunnerApartment::Start(REFCLSID classId, IClassFactory& factory, KeepStubsFunction keep,
                               ClassObjects& classes) {
    classes_ = &classes;
    try {
        thread_ = std::thread(
            [this, &classId, &factory, keep] { ThreadMain(classId, factory, keep); });
    } catch (const std::system_error&) {
        return E_OUTOFMEMORY;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return started_; });
    if (FAILED(startStatus_)) {
        lock.unlock();
        thread_.join();
    }
    return startStatus_;
}

void RunnerApartment::ThreadMain(REFCLSID classId, IClassFactory& factory,
                                 KeepStubsFunction keep) {
    const HRESULT hr = ::CoInitializeEx(/*pvReserved=*/nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        Report(hr, /*cookie=*/0);
        return;
    }
    {
        // Released after the revocation, while the apartment still exists.
        KeptStubs kept;
        if (keep) (void)keep(kept);
        DWORD cookie = 0;
        const HRESULT registered = classes_->Register(
            classId, factory, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, cookie);
        Report(registered, cookie);
        if (SUCCEEDED(registered)) Serve();
    }
    ::CoUninitialize();
}

void RunnerApartment::Report(HRESULT status, DWORD cookie) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        started_ = true;
        startStatus_ = status;
        cookie_ = cookie;
        running_ = SUCCEEDED(status);
    }
    changed_.notify_all();
}

// Answers the requests until the end is asked for.
void RunnerApartment::Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return request_ != Request::None; });
        if (request_ == Request::Revoke) {
            RevokeClass();
            request_ = Request::None;
            changed_.notify_all();
        } else if (request_ == Request::End) {
            RevokeClass();
            running_ = false;
            return;
        }
    }
}

void RunnerApartment::RevokeClass() {
    if (cookie_ != 0) classes_->Revoke(std::exchange(cookie_, 0));
}

void RunnerApartment::Ask(Request request) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!running_) return;
    request_ = request;
    changed_.notify_all();
    if (request == Request::Revoke) {
        changed_.wait(lock, [this] { return request_ == Request::None || !running_; });
    }
}

void RunnerApartment::Revoke() { Ask(Request::Revoke); }

}  // namespace component
