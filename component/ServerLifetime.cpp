#include "component/ServerLifetime.h"

#include <objbase.h>

#include <utility>

namespace component {

namespace {

// Activation takes several round trips: a client may already hold our class object when the
// last object goes. Linger first, then revoke, then give such a client a moment to finish.
constexpr UINT kLingerMilliseconds = 2000;
constexpr UINT kAfterRevokeMilliseconds = 500;

constexpr UINT_PTR kExitTimer = 1;
constexpr UINT kReleaseMessage = WM_APP + 1;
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
    classRegistered_ = true;
    if (locks_ == 0) ScheduleExit(kLingerMilliseconds);
    return true;
}

void ServerLifetime::AddLock() {
    ++locks_;
    CancelExit();
}

void ServerLifetime::ReleaseLock() {
    // The platform may drop an object's last reference on one of its own threads (Wine does,
    // for an object its client released during a call); the count and the timer belong to the
    // server's thread.
    if (window_ && ::GetCurrentThreadId() != serverThread_) {
        ::PostMessageW(window_, kReleaseMessage, 0, 0);
        return;
    }
    ReleaseOnServerThread();
}

void ServerLifetime::ReleaseOnServerThread() {
    if (--locks_ == 0) {
        ScheduleExit(classRegistered_ ? kLingerMilliseconds : kAfterRevokeMilliseconds);
    }
}

void ServerLifetime::ScheduleExit(UINT milliseconds) {
    ::SetTimer(window_, kExitTimer, milliseconds, /*lpTimerFunc=*/nullptr);
    exitScheduled_ = true;
}

void ServerLifetime::CancelExit() {
    if (!exitScheduled_) return;
    ::KillTimer(window_, kExitTimer);
    exitScheduled_ = false;
}

LRESULT CALLBACK ServerLifetime::WindowProc(HWND window, UINT message, WPARAM wParam,
                                            LPARAM lParam) {
    if (message == WM_TIMER && wParam == kExitTimer) {
        Instance().ExitStep();
        return 0;
    }
    if (message == kReleaseMessage) {
        Instance().ReleaseOnServerThread();
        return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

void ServerLifetime::ExitStep() {
    CancelExit();
    if (locks_ != 0) return;
    if (classRegistered_) {
        for (const DWORD cookie : classCookies_) ::CoRevokeClassObject(cookie);
        classRegistered_ = false;
        ScheduleExit(kAfterRevokeMilliseconds);
        return;
    }
    ::PostQuitMessage(0);
}

}  // namespace component
