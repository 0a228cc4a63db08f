#include "component/LifetimeState.h"

namespace component {

LifetimeStep LifetimeState::StartCountdown(UINT milliseconds) {
    counting_ = true;
    countdownMilliseconds_ = milliseconds;
    ++countdownNumber_;
    LifetimeStep step;
    step.startTimer = milliseconds;
    return step;
}

LifetimeStep LifetimeState::Started() {
    classRegistered_ = true;
    return locks_ == 0 ? StartCountdown(kLingerMilliseconds) : LifetimeStep{};
}

LifetimeStep LifetimeState::AddLock() {
    LifetimeStep step;
    if (quitting_) return step;
    ++locks_;
    step.cancelTimer = counting_;
    counting_ = false;
    return step;
}

LifetimeStep LifetimeState::ReleaseLock() {
    if (locks_ == 0 || --locks_ != 0) return {};  // an unpaired unlock changes nothing
    if (quitting_) return {};
    // With the class revoked no new client can find the server: only the short wait is left.
    return StartCountdown(classRegistered_ ? kLingerMilliseconds : kAfterRevokeMilliseconds);
}

LifetimeStep LifetimeState::TimerFired() {
    if (!counting_ || locks_ != 0 || quitting_) return {};
    counting_ = false;
    LifetimeStep step;
    step.cancelTimer = true;
    if (classRegistered_) {
        classRegistered_ = false;
        step.revokeClass = true;
        step.startTimer = StartCountdown(kAfterRevokeMilliseconds).startTimer;
        return step;
    }
    quitting_ = true;
    step.quit = true;
    return step;
}

}  // namespace component
