// The server's exit decisions: linger, revoke, a short wait, quit; a new object cancels the exit
// until the quit is decided, and is refused after that.

#include "component/LifetimeState.h"

#include <gtest/gtest.h>

namespace {

using component::LifetimeState;
using component::LifetimeStep;

constexpr UINT kLinger = LifetimeState::kLingerMilliseconds;
constexpr UINT kAfterRevoke = LifetimeState::kAfterRevokeMilliseconds;

bool IsNothing(const LifetimeStep& step) {
    return !step.cancelTimer && step.startTimer == 0 && !step.revokeClass && !step.quit;
}

TEST(LifetimeState, AnUnusedServerLingersThenRevokesThenQuits) {
    LifetimeState state;
    EXPECT_EQ(state.Started().startTimer, kLinger);
    const LifetimeStep revoke = state.TimerFired();
    EXPECT_TRUE(revoke.revokeClass);
    EXPECT_EQ(revoke.startTimer, kAfterRevoke);
    EXPECT_FALSE(revoke.quit);
    EXPECT_TRUE(state.Accepts());
    const LifetimeStep quit = state.TimerFired();
    EXPECT_TRUE(quit.quit);
    EXPECT_FALSE(quit.revokeClass);
    EXPECT_EQ(quit.startTimer, 0u);
    EXPECT_FALSE(state.Accepts());
}

TEST(LifetimeState, TheLastReleaseStartsTheLingerAndANewObjectCancelsIt) {
    LifetimeState state;
    state.Started();
    EXPECT_TRUE(state.AddLock().cancelTimer);  // the first client arrives during the start-up linger
    EXPECT_TRUE(IsNothing(state.AddLock()));   // a second object: no countdown to cancel
    EXPECT_TRUE(IsNothing(state.ReleaseLock()));
    EXPECT_EQ(state.ReleaseLock().startTimer, kLinger);
    EXPECT_TRUE(state.AddLock().cancelTimer);  // a client about 1 s later keeps the same server
    EXPECT_TRUE(state.classRegistered());
    EXPECT_EQ(state.ReleaseLock().startTimer, kLinger);
}

TEST(LifetimeState, AnObjectMadeAfterTheRevokeCancelsTheExitAndItsReleaseWaitsBriefly) {
    LifetimeState state;
    state.Started();
    EXPECT_TRUE(state.TimerFired().revokeClass);
    // A client that held the class object from before the revoke.
    EXPECT_TRUE(state.Accepts());
    EXPECT_TRUE(state.AddLock().cancelTimer);
    EXPECT_TRUE(IsNothing(state.TimerFired()));  // a timer message that was already queued
    const LifetimeStep released = state.ReleaseLock();
    EXPECT_EQ(released.startTimer, kAfterRevoke);  // the class is gone: no second revoke, no linger
    EXPECT_FALSE(released.revokeClass);
    EXPECT_TRUE(state.TimerFired().quit);
}

TEST(LifetimeState, OnceTheQuitIsDecidedNothingIsCreatedOrScheduled) {
    LifetimeState state;
    state.Started();
    state.TimerFired();
    ASSERT_TRUE(state.TimerFired().quit);
    EXPECT_FALSE(state.Accepts());
    EXPECT_TRUE(IsNothing(state.AddLock()));
    EXPECT_EQ(state.locks(), 0);
    EXPECT_TRUE(IsNothing(state.TimerFired()));
    EXPECT_TRUE(IsNothing(state.ReleaseLock()));
}

TEST(LifetimeState, TheServerStaysWhileAnyLockIsHeldAndIgnoresUnpairedUnlocks) {
    LifetimeState state;
    state.Started();
    state.AddLock();
    EXPECT_TRUE(IsNothing(state.TimerFired()));  // late timer message: a lock is held
    EXPECT_TRUE(state.Accepts());
    EXPECT_EQ(state.ReleaseLock().startTimer, kLinger);
    EXPECT_TRUE(IsNothing(state.ReleaseLock()));  // an unlock with no lock
    EXPECT_EQ(state.locks(), 0);
    EXPECT_TRUE(state.TimerFired().revokeClass);
}

}  // namespace
