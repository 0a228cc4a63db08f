#include "component/ServerLifetime.h"

#include <objbase.h>

namespace component {

namespace {

// Activation takes several round trips: a client may already hold our class object when the
// last object goes. Linger first, then revoke, then give such a client a moment to finish.
constexpr UINT kLingerMilliseconds = 2000;
constexpr UINT kAfterRevokeMilliseconds = 500;

}  // namespace

ServerLifetime& ServerLifetime::Instance() {
    static ServerLifetime lifetime;
    return lifetime;
}

void ServerLifetime::Started(DWORD classCookie) {
    classCookie_ = classCookie;
    classRegistered_ = true;
    if (locks_ == 0) ScheduleExit(kLingerMilliseconds);
}

void ServerLifetime::AddLock() {
    ++locks_;
    CancelExit();
}

void ServerLifetime::ReleaseLock() {
    if (--locks_ == 0) {
        ScheduleExit(classRegistered_ ? kLingerMilliseconds : kAfterRevokeMilliseconds);
    }
}

void ServerLifetime::ScheduleExit(UINT milliseconds) {
    CancelExit();
    timer_ = ::SetTimer(/*hWnd=*/nullptr, /*nIDEvent=*/0, milliseconds, &ServerLifetime::OnTimer);
}

void ServerLifetime::CancelExit() {
    if (timer_ != 0) {
        ::KillTimer(/*hWnd=*/nullptr, timer_);
        timer_ = 0;
    }
}

void CALLBACK ServerLifetime::OnTimer(HWND, UINT, UINT_PTR, DWORD) { Instance().ExitStep(); }

void ServerLifetime::ExitStep() {
    CancelExit();
    if (locks_ != 0) return;
    if (classRegistered_) {
        ::CoRevokeClassObject(classCookie_);
        classRegistered_ = false;
        ScheduleExit(kAfterRevokeMilliseconds);
        return;
    }
    ::PostQuitMessage(0);
}

}  // namespace component
