// The server's lifetime where the end-to-end tests cannot see it: a release made on another
// thread than the server's. The platform may drop an object's last reference on one of its own
// threads (Wine does, for an object whose client released it during a call). The lock count and
// the exit timer belong to the server's thread: SetTimer takes a window "owned by the calling
// thread" (SetTimer, Microsoft's documentation), so on Windows an exit timer set from elsewhere
// fails and the server would never end. Wine's SetTimer works from any thread of the process
// (measured), so only the hand-over itself can be checked here.
#include "component/ServerLifetime.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Whether a posted (not timer) message waits in this thread's queue, left in place.
bool PostedMessageWaits() {
    MSG message;
    return ::PeekMessageW(&message, /*hWnd=*/nullptr, /*wMsgFilterMin=*/0, /*wMsgFilterMax=*/0,
                          PM_NOREMOVE | PM_QS_POSTMESSAGE) != FALSE;
}

// Serves this thread's queue until WM_QUIT, or gives up after the limit; true on WM_QUIT.
bool PumpUntilQuit(UINT limitMilliseconds) {
    const UINT_PTR giveUp = ::SetTimer(/*hWnd=*/nullptr, /*nIDEvent=*/0, limitMilliseconds,
                                       /*lpTimerFunc=*/nullptr);
    MSG message;
    while (::GetMessageW(&message, /*hWnd=*/nullptr, 0, 0) > 0) {
        if (message.message == WM_TIMER && message.hwnd == nullptr && message.wParam == giveUp) {
            ::KillTimer(/*hWnd=*/nullptr, giveUp);
            return false;
        }
        ::DispatchMessageW(&message);
    }
    ::KillTimer(/*hWnd=*/nullptr, giveUp);
    return true;
}

// One process, one lifetime: ctest runs each case in a process of its own, and the cases that
// start the server's own lifetime (here and in LifetimeCountsTest) start it once each.
TEST(ServerLifetime, AReleaseOnAnotherThreadIsHandedToTheServersThreadWhichThenEnds) {
    component::ServerLifetime& lifetime = component::ServerLifetime::Instance();
    ASSERT_TRUE(lifetime.Started(/*revokeClasses=*/[] {}));
    lifetime.AddLock();  // an object, which cancels the countdown of the start
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&message);
    ASSERT_FALSE(PostedMessageWaits());

    std::thread elsewhere([&lifetime] { lifetime.ReleaseLock(); });
    elsewhere.join();

    EXPECT_TRUE(PostedMessageWaits())
        << "the release waits for the server's thread instead of changing its state elsewhere";
    EXPECT_TRUE(PumpUntilQuit(30000))
        << "once the server's thread takes the release, the server ends (linger, revoke, quit)";
}

}  // namespace
