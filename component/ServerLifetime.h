#pragma once
// When the server process ends: once no object and no server lock remains, after a short
// linger in which a client that is being activated may still arrive (LifetimeState decides).
//
// Counts go through CoAddRefServerProcess / CoReleaseServerProcess as Microsoft documents for
// executable servers with several apartments ("Out-of-Process Server Implementation Helpers",
// "CoReleaseServerProcess"): each object and lock holds one. On Windows the count reaching zero
// suspends every class object, and activations from then on start a new server. So the server
// holds one count of its own from its start until the exit is decided, and releases it only
// then, just before it revokes: a client that returns during the linger is served by this
// process. Wine does not suspend; the linger and the revoke keep its activations working.
//
// Objects and locks come and go on any thread: the first class's on the server's thread, the
// second class's on the RPC threads of its multithreaded apartment. The counts sit behind a lock;
// the exit timer belongs to the server's thread, whose window it needs (SetTimer: a window "owned
// by the calling thread"), so other threads hand their timer changes to it.

#include "component/LifetimeState.h"

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace component {

// The COM calls behind the counts: the real ones, or a test's record of them.
class ServerProcessCounts {
public:
    virtual ~ServerProcessCounts() = default;
    virtual ULONG AddRef() = 0;   // CoAddRefServerProcess
    virtual ULONG Release() = 0;  // CoReleaseServerProcess
};
ServerProcessCounts& RealServerProcessCounts();

class ServerLifetime {
public:
    // The server's own lifetime, over the real COM calls.
    static ServerLifetime& Instance();
    explicit ServerLifetime(ServerProcessCounts& counts) : counts_(counts) {}
    ~ServerLifetime();
    ServerLifetime(const ServerLifetime&) = delete;
    ServerLifetime& operator=(const ServerLifetime&) = delete;

    // Called on the server's thread before any class object is registered (ServerStart), so that
    // the server's own count and the window exist before any RPC thread can reach them;
    // `revokeClasses` revokes them all, there, when the linger is over. The exit countdown
    // starts, so a server started for a client that never comes does not stay. False when the
    // server cannot keep time (no window for its timer): it must not serve then.
    bool Started(std::function<void()> revokeClasses);

    // False once the exit is decided: a creation or lock must then fail with CO_E_SERVER_STOPPING.
    bool Accepts() const;
    // An object was created, or a client locked the server. False, and nothing counted, once
    // the exit is decided. Any thread.
    bool AddLock();
    // An object was destroyed, or a client unlocked the server. Any thread.
    void ReleaseLock();

    // Destroys the object on the server's thread: at once when called there (or before the
    // server runs), otherwise through the thread's queue. The platform may drop an object's last
    // reference on one of its own threads (Wine does, for an object released during a call), and
    // everything the first class's objects touch belongs to the server's thread.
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
    void RequestTimerSync();
    void SyncTimer();
    void OnTimer();

    ServerProcessCounts& counts_;
    mutable std::mutex mutex_;  // guards state_
    LifetimeState state_;
    std::function<void()> revokeClasses_;
    bool ownCountHeld_ = false;  // the server's own count, from the start to the exit's decision
    unsigned armedCountdown_ = 0;  // the countdown the timer stands for; server's thread only
    // Set by Started before any class is registered, read by RPC threads: atomic all the same, so
    // that no reading thread depends on how COM orders the registration.
    std::atomic<DWORD> serverThread_{0};
    // Message-only: receives the exit timer and work from other threads.
    std::atomic<HWND> window_{nullptr};
};

}  // namespace component
