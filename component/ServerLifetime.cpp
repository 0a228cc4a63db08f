#include "component/ServerLifetime.h"

#include <objbase.h>

#include <utility>

namespace component {

namespace {

constexpr UINT_PTR kExitTimer = 1;
constexpr UINT kReleaseMessage = WM_APP + 1;
constexpr UINT kDestroyMessage = WM_APP + 2;  // wParam: the destroyer, lParam: the object
constexpr wchar_t kWindowClass[] = L"morvaneComLifetime";

}  // namespace

ServerLifetime& ServerLifetime::Instance() {
    static ServerLifetime lifetime;
    return lifetime;
}

bool ServerLifetime::Started(std::vector<DWORD> classCookies) {
    serverThread_ = ::GetCurrentThreadId();
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = &ServerLifetime::WindowProc;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kWindowClass;
    ::RegisterClassW(&windowClass);
    window_ = ::CreateWindowExW(/*dwExStyle=*/0, kWindowClass, /*lpWindowName=*/nullptr,
                                /*dwStyle=*/0, /*X=*/0, /*Y=*/0, /*nWidth=*/0, /*nHeight=*/0,
                                HWND_MESSAGE, /*hMenu=*/nullptr, windowClass.hInstance,
                                /*lpParam=*/nullptr);
    if (!window_) return false;
    classCookies_ = std::move(classCookies);
    Take(state_.Started());
    return true;
}

bool ServerLifetime::OnServerThread() const {
    return !window_ || ::GetCurrentThreadId() == serverThread_;
}

void ServerLifetime::AddLock() {
    if (!state_.Accepts()) return;
    ::CoAddRefServerProcess();
    Take(state_.AddLock());
}

void ServerLifetime::ReleaseLock() {
    if (!OnServerThread()) {
        ::PostMessageW(window_, kReleaseMessage, 0, 0);
        return;
    }
    ReleaseOnServerThread();
}

void ServerLifetime::ReleaseOnServerThread() {
    if (state_.locks() == 0) return;  // an unpaired unlock
    // Zero: Windows has now suspended the class object; the countdown still runs for Wine.
    ::CoReleaseServerProcess();
    Take(state_.ReleaseLock());
}

bool ServerLifetime::PostToServerThread(Destroyer destroy, void* object) {
    if (OnServerThread()) return false;
    return ::PostMessageW(window_, kDestroyMessage, reinterpret_cast<WPARAM>(destroy),
                          reinterpret_cast<LPARAM>(object)) != FALSE;
}

void ServerLifetime::Take(const LifetimeStep& step) {
    if (step.cancelTimer) ::KillTimer(window_, kExitTimer);
    if (step.revokeClass) {
        for (const DWORD cookie : classCookies_) ::CoRevokeClassObject(cookie);
    }
    if (step.startTimer != 0) {
        ::SetTimer(window_, kExitTimer, step.startTimer, /*lpTimerFunc=*/nullptr);
    }
    if (step.quit) ::PostQuitMessage(0);
}

LRESULT CALLBACK ServerLifetime::WindowProc(HWND window, UINT message, WPARAM wParam,
                                            LPARAM lParam) {
    ServerLifetime& lifetime = Instance();
    switch (message) {
    case WM_TIMER:
        if (wParam != kExitTimer) break;
        lifetime.Take(lifetime.state_.TimerFired());
        return 0;
    case kReleaseMessage:
        lifetime.ReleaseOnServerThread();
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
