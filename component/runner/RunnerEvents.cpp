#include "component/runner/RunnerEvents.h"

#include "component/morvaneRunner_h.h"

#include <objbase.h>

#include <algorithm>
#include <new>
#include <utility>

namespace component {

HRESULT RunnerEvents::Advise(IUnknown* sink, DWORD* cookie) {
    if (!cookie) return E_POINTER;
    *cookie = 0;
    if (!sink) return E_POINTER;
    // The events' own interface only, as "IConnectionPoint::Advise" asks: a sink that answers
    // IDispatch alone is refused. No host this class is used from is known to need more; VBA's
    // WithEvents, the script hosts and PowerShell build their sinks for the source interface
    // the object names (IProvideClassInfo2).
    ComPtr<IDispatch> dispatch;
    if (FAILED(sink->QueryInterface(DIID__RunnerProcessEvents,
                                    reinterpret_cast<void**>(dispatch.receive()))) ||
        !dispatch) {
        return CONNECT_E_CANNOTCONNECT;
    }
    try {
        return Connect(std::move(dispatch), cookie);
    } catch (const runner::RunFailure& failure) {
        return failure.status();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// The sink is in the list before its first turn, so that a drop in that turn finds it.
HRESULT RunnerEvents::Connect(ComPtr<IDispatch> dispatch, DWORD* cookie) {
    DWORD assigned = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return E_UNEXPECTED;
        assigned = nextCookie_++;
        if (nextCookie_ == 0) nextCookie_ = 1;  // 0 is no connection
        sinks_.reserve(sinks_.size() + 1);
    }
    std::unique_ptr<runner::EventReader> reader = readers_();
    if (!reader) return E_UNEXPECTED;
    const std::shared_ptr<SinkPool> pool = SinkPool::For(system_);
    const std::weak_ptr<RunnerEvents> owner = weak_from_this();
    auto delivery = std::make_shared<SinkDelivery>(
        system_, pool, std::move(dispatch), std::move(reader), [owner, assigned] {
            if (const std::shared_ptr<RunnerEvents> events = owner.lock()) events->Remove(assigned);
        });
    const HRESULT prepared = delivery->Prepare();
    if (FAILED(prepared)) return prepared;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return E_UNEXPECTED;
        sinks_.push_back({assigned, delivery});  // room reserved above
    }
    const HRESULT woken = delivery->Wake();  // its first turn: the lines so far
    if (FAILED(woken)) {
        Remove(assigned);
        pool->Withdraw(*delivery);
        return woken;  // never served: its reference goes with it here
    }
    *cookie = assigned;
    return S_OK;
}

HRESULT RunnerEvents::Unadvise(DWORD cookie) {
    const std::shared_ptr<SinkDelivery> removed = Remove(cookie);
    if (!removed) return CONNECT_E_NOCONNECTION;
    removed->Stop();
    return S_OK;
}

std::shared_ptr<SinkDelivery> RunnerEvents::Remove(DWORD cookie) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = std::find_if(sinks_.begin(), sinks_.end(),
                                    [cookie](const Sink& sink) { return sink.cookie == cookie; });
    if (found == sinks_.end()) return nullptr;
    std::shared_ptr<SinkDelivery> removed = std::move(found->delivery);
    sinks_.erase(found);
    return removed;
}

void RunnerEvents::Close() noexcept {
    std::vector<Sink> closing;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        closing.swap(sinks_);
    }
    for (const Sink& sink : closing) sink.delivery->Stop();
}

bool RunnerEvents::HasSinks() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return !sinks_.empty();
}

// Only hands the sinks to the pool: its threads call them.
void RunnerEvents::EventsArrived() noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const Sink& sink : sinks_) (void)sink.delivery->Wake();
}

HRESULT Listening::Start() noexcept {
    try {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!listening_) listen_();
        listening_ = true;
        return S_OK;
    } catch (const runner::RunFailure& failure) {
        return failure.status();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// ---- the connection point --------------------------------------------------------------------

HRESULT RunnerConnectionPoint::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
        *object = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT RunnerConnectionPoint::GetConnectionInterface(IID* iid) {
    if (!iid) return E_POINTER;
    *iid = DIID__RunnerProcessEvents;
    return S_OK;
}

HRESULT RunnerConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
    if (!container) return E_POINTER;
    container_.AddRef();
    *container = &container_;
    return S_OK;
}

HRESULT RunnerConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
    const HRESULT hr = events_.Advise(sink, cookie);
    if (FAILED(hr)) return hr;
    const HRESULT started = advised_();
    if (FAILED(started)) {
        events_.Unadvise(*cookie);
        *cookie = 0;
    }
    return started;
}

HRESULT RunnerConnectionPoint::Unadvise(DWORD cookie) { return events_.Unadvise(cookie); }

// Enumeration is optional ("IConnectionPoint::EnumConnections": E_NOTIMPL).
HRESULT RunnerConnectionPoint::EnumConnections(IEnumConnections** connections) {
    if (!connections) return E_POINTER;
    *connections = nullptr;
    return E_NOTIMPL;
}

// ---- the list of connection points ------------------------------------------------------------

ConnectionPointList::ConnectionPointList(IConnectionPoint& point, ULONG position)
    : position_(position) {
    point.AddRef();
    *point_.receive() = &point;
}

HRESULT ConnectionPointList::Create(IConnectionPoint& point, ULONG position,
                                    IEnumConnectionPoints** list) {
    if (!list) return E_POINTER;
    *list = nullptr;
    try {
        *list = std::make_unique<ConnectionPointList>(point, position).release();  // its first reference
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT ConnectionPointList::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IEnumConnectionPoints) {
        *object = static_cast<IEnumConnectionPoints*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG ConnectionPointList::Release() {
    const ULONG remaining = --references_;
    if (remaining == 0) const std::unique_ptr<ConnectionPointList> owned(this);
    return remaining;
}

// S_OK when all `count` were fetched, else S_FALSE; `fetched` may be null only for one.
HRESULT ConnectionPointList::Next(ULONG count, IConnectionPoint** points, ULONG* fetched) {
    if (!points || (!fetched && count != 1)) return E_POINTER;
    ULONG taken = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (count > 0 && position_ == 0) {
            position_ = 1;
            taken = 1;
        }
    }
    if (taken) {
        point_->AddRef();
        points[0] = point_.get();
    }
    if (fetched) *fetched = taken;
    return taken == count ? S_OK : S_FALSE;
}

HRESULT ConnectionPointList::Skip(ULONG count) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const ULONG skipped = std::min<ULONG>(count, 1 - position_);
    position_ += skipped;
    return skipped == count ? S_OK : S_FALSE;
}

HRESULT ConnectionPointList::Reset() {
    const std::lock_guard<std::mutex> lock(mutex_);
    position_ = 0;
    return S_OK;
}

HRESULT ConnectionPointList::Clone(IEnumConnectionPoints** copy) {
    if (!copy) return E_POINTER;
    ULONG position = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        position = position_;
    }
    return Create(*point_.get(), position, copy);
}

}  // namespace component
