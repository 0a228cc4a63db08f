#pragma once
// When the server process ends: once no object and no server lock remains, after a short
// linger in which a client that is being activated may still arrive.

#include <windows.h>

namespace component {

class ServerLifetime {
public:
    static ServerLifetime& Instance();

    // The class object is registered under this cookie; the exit countdown starts, so a server
    // started for a client that never creates an object does not stay forever.
    void Started(DWORD classCookie);

    void AddLock();      // an object was created, or a client locked the server
    void ReleaseLock();  // an object was destroyed, or a client unlocked the server

private:
    static void CALLBACK OnTimer(HWND, UINT, UINT_PTR, DWORD);
    void ScheduleExit(UINT milliseconds);
    void CancelExit();
    void ExitStep();

    long locks_ = 0;
    DWORD classCookie_ = 0;
    bool classRegistered_ = false;
    UINT_PTR timer_ = 0;
};

}  // namespace component
