#pragma once
// The server's exit decisions, kept apart from windows, timers and COM calls so that they can be
// tested: each event answers with the steps the caller then takes.
//
// Activation takes several round trips, so a client may already hold the class object when the
// last object goes. After the last release the server lingers (and a new object cancels the
// exit), then revokes its class object, then waits a moment more for a client that was already
// past the class lookup, then quits. Once the quit is decided nothing is created any more:
// creation answers CO_E_SERVER_STOPPING, and COM starts a new server for that client.

#include <windows.h>

namespace component {

struct LifetimeStep {
    bool cancelTimer = false;  // the exit countdown stops
    UINT startTimer = 0;       // milliseconds of a new countdown; 0 for none
    bool revokeClass = false;  // CoRevokeClassObject
    bool quit = false;         // post the quit: the exit is decided
};

class LifetimeState {
public:
    static constexpr UINT kLingerMilliseconds = 2000;
    static constexpr UINT kAfterRevokeMilliseconds = 500;

    // The class object is registered; a server started for a client that never comes must go.
    LifetimeStep Started();
    // False once the quit is decided: nothing may be created or locked then.
    bool Accepts() const { return !quitting_; }
    // An object was created, or a client locked the server (only while Accepts()).
    LifetimeStep AddLock();
    // An object was destroyed, or a client unlocked the server.
    LifetimeStep ReleaseLock();
    // The countdown ran out (a timer message may also arrive late, after a cancel).
    LifetimeStep TimerFired();

    long locks() const { return locks_; }
    bool classRegistered() const { return classRegistered_; }
    // The countdown that should be running: its length, 0 when none; and a number that changes
    // with every new countdown, so that a timer can be matched to the countdown it stands for.
    UINT countdown() const { return counting_ ? countdownMilliseconds_ : 0; }
    unsigned countdownNumber() const { return countdownNumber_; }

private:
    LifetimeStep StartCountdown(UINT milliseconds);

    long locks_ = 0;
    bool classRegistered_ = false;
    bool counting_ = false;
    bool quitting_ = false;
    UINT countdownMilliseconds_ = 0;
    unsigned countdownNumber_ = 0;
};

}  // namespace component
