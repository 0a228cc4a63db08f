#include "component/ServerLifetime.h"

#include <objbase.h>

#include <utility>

namespace component {

namespace {

constexpr UINT_PTR kExitTimer = 1;
constexpr UINT kSyncTimerMessage = WM_APP + 1;
constexpr UINT kDestroyMessage = WM_APP + 2;  // wParam: the destroyer, lParam: the object
constexpr wchar_t kWindowClass[] = L"morvaneComLifetime";

class ComServerProcessCounts final : public ServerProcessCounts {
public:
    ULONG AddRef() override { return ::CoAddRefServerProcess(); }
    ULONG Release() override { return ::CoReleaseServerProcess(); }
};

}  // namespace

ServerProcessCounts& RealServerProcessCounts() {
    static ComServerProcessCounts counts;
    return counts;
}

ServerLifetime& ServerLifetime::Instance() {
    static ServerLifetime lifetime(RealServerProcessCounts());
    return lifetime;
}

ServerLifetime::~ServerLifetime() {
    if (window_) ::DestroyWindow(window_);
}

bool ServerLifetime::Started(std::function<void()> revokeClasses) {
    serverThread_ = ::GetCurrentThreadId();
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = &ServerLifetime::WindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = kWindowClass;
    ::RegisterClassW(&windowClass);  // fails harmlessly for a second lifetime (tests)
    window_ = ::CreateWindowExW(/*dwExStyle=*/0, kWindowClass, /*lpWindowName=*/nullptr,
                                /*dwStyle=*/0, /*X=*/0, /*Y=*/0, /*nWidth=*/0, /*nHeight=*/0,
                                HWND_MESSAGE, /*hMenu=*/nullptr, instance, /*lpParam=*/this);
    if (!window_) return false;
    revokeClasses_ = std::move(revokeClasses);
    counts_.AddRef();  // the server's own count, released when the exit is decided
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ownCountHeld_ = true;
        state_.Started();
    }
    SyncTimer();
    return true;
}

bool ServerLifetime::OnServerThread() const {
    return !window_ || ::GetCurrentThreadId() == serverThread_;
}

bool ServerLifetime::Accepts() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return state_.Accepts();
}

bool ServerLifetime::AddLock() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!state_.Accepts()) return false;
        state_.AddLock();
    }
    // Outside the lock: at zero COM suspends its class objects, which takes locks of its own.
    // The server's own count keeps the total above zero until the exit is decided, so the order
    // of two threads' calls here cannot make it cross zero early.
    counts_.AddRef();
    RequestTimerSync();
    return true;
}

void ServerLifetime::ReleaseLock() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (state_.locks() == 0) return;  // an unpaired unlock
        state_.ReleaseLock();
    }
    counts_.Release();
    RequestTimerSync();
}

void ServerLifetime::RequestTimerSync() {
    if (OnServerThread()) {
        SyncTimer();
    } else {
        ::PostMessageW(window_, kSyncTimerMessage, 0, 0);
    }
}

// On the server's thread: the exit timer follows the countdown the state asks for, whichever
// thread's change came last. A countdown already running keeps its time.
void ServerLifetime::SyncTimer() {
    if (!window_) return;
    UINT milliseconds = 0;
    unsigned number = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        milliseconds = state_.countdown();
        number = state_.countdownNumber();
    }
    if (milliseconds == 0) {
        if (armedCountdown_ != 0) ::KillTimer(window_, kExitTimer);
        armedCountdown_ = 0;
    } else if (armedCountdown_ != number) {
        ::SetTimer(window_, kExitTimer, milliseconds, /*lpTimerFunc=*/nullptr);
        armedCountdown_ = number;
    }
}

void ServerLifetime::OnTimer() {
    ::KillTimer(window_, kExitTimer);  // a countdown fires once; the next one is armed anew
    armedCountdown_ = 0;
    LifetimeStep step;
    bool releaseOwnCount = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        step = state_.TimerFired();
        releaseOwnCount = step.revokeClass && std::exchange(ownCountHeld_, false);
    }
    // The exit is decided: only now may the count reach zero (and Windows suspend the class
    // objects), and then the class objects go.
    if (releaseOwnCount) counts_.Release();
    if (step.revokeClass && revokeClasses_) revokeClasses_();
    if (step.quit) {
        ::PostQuitMessage(0);
        return;
    }
    SyncTimer();
}

bool ServerLifetime::PostToServerThread(Destroyer destroy, void* object) {
    if (OnServerThread()) return false;
    return ::PostMessageW(window_, kDestroyMessage, reinterpret_cast<WPARAM>(destroy),
                          reinterpret_cast<LPARAM>(object)) != FALSE;
}

LRESULT CALLBACK ServerLifetime::WindowProc(HWND window, UINT message, WPARAM wParam,
                                            LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        ::SetWindowLongPtrW(window, GWLP_USERDATA,
                            reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
    }
    auto* lifetime = reinterpret_cast<ServerLifetime*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case WM_TIMER:
        if (wParam != kExitTimer || !lifetime) break;
        lifetime->OnTimer();
        return 0;
    case kSyncTimerMessage:
        if (lifetime) lifetime->SyncTimer();
        return 0;
    case kDestroyMessage:
        reinterpret_cast<Destroyer>(wParam)(reinterpret_cast<void*>(lParam));
        return 0;
    default:
        break;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace component
