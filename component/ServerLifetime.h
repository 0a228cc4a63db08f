#pragma once
// When the server process ends: once no object and no server lock remains, after a short
// linger in which a client that is being activated may still arrive (LifetimeState decides).
// Counts go through CoAddRefServerProcess / CoReleaseServerProcess as Microsoft documents for
// out-of-process servers ("Out-of-Process Server Implementation Helpers"): on Windows the count
// reaching zero suspends the class objects, so new activations start a new server. Wine does not
// suspend them; the linger and the revoke keep its activations working.

#include "component/LifetimeState.h"

#include <windows.h>

#include <memory>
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

    // False once the exit is decided: a creation or lock must then fail with CO_E_SERVER_STOPPING.
    bool Accepts() const { return state_.Accepts(); }
    void AddLock();      // an object was created, or a client locked the server
    void ReleaseLock();  // an object was destroyed, or a client unlocked the server

    // Destroys the object on the server's thread: at once when called there (or before the
    // server runs), otherwise through the thread's queue. The platform may drop an object's last
    // reference on one of its own threads (Wine does, for an object released during a call), and
    // everything an object touches belongs to the server's thread.
    template <typename T>
    void DestroyOnServerThread(std::unique_ptr<T> object) {
        if (PostToServerThread(&DestroyObject<T>, object.get())) object.release();
    }

private:
    using Destroyer = void (*)(void* object);
    template <typename T>
    static void DestroyObject(void* object) {
        const std::unique_ptr<T> owned(static_cast<T*>(object));
    }
    bool PostToServerThread(Destroyer destroy, void* object);

    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    bool OnServerThread() const;
    void ReleaseOnServerThread();
    void Take(const LifetimeStep& step);

    LifetimeState state_;  // touched on the server's thread only
    std::vector<DWORD> classCookies_;
    DWORD serverThread_ = 0;
    HWND window_ = nullptr;  // message-only: receives the exit timer and work from other threads
};

}  // namespace component
