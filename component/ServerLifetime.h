#pragma once
// When the server process ends: once no object and no server lock remains, after a short
// linger in which a client that is being activated may still arrive.

#include <windows.h>

#include <vector>

namespace component {

class ServerLifetime {
public:
    static ServerLifetime& Instance();

    // Called on the server's thread once the class objects are registered under these cookies;
    // the exit countdown starts, so a server started for a client that never comes does not
    // stay. False when the server cannot keep time (no window for its timer): it must not serve
    // then.
    bool Started(std::vector<DWORD> classCookies);

    void AddLock();      // an object was created, or a client locked the server
    void ReleaseLock();  // an object was destroyed, or a client unlocked the server

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void ReleaseOnServerThread();
    void ScheduleExit(UINT milliseconds);
    void CancelExit();
    void ExitStep();

    long locks_ = 0;  // touched on the server's thread only
    std::vector<DWORD> classCookies_;
    bool classRegistered_ = false;
    bool exitScheduled_ = false;
    DWORD serverThread_ = 0;
    HWND window_ = nullptr;  // message-only: receives the exit timer and releases from elsewhere
};

}  // namespace component
