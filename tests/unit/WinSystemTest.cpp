// The real OS layer where a fake cannot stand in: the message pump that RunCmd2 runs between two
// reads, on the server's own thread and queue; the creation of RunCmd's and RunCmd2's children.
#include "os/ChildCreation.h"
#include "os/System.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

namespace {

constexpr UINT kCounted = WM_APP + 7;
constexpr wchar_t kWindowClass[] = L"morvaneComPumpTest";

int dispatched = 0;  // kCounted messages that reached the window

LRESULT CALLBACK CountingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kCounted) {
        ++dispatched;
        return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

// A message-only window of this thread that counts the messages dispatched to it.
class CountingWindow {
public:
    CountingWindow() {
        WNDCLASSW windowClass = {};
        windowClass.lpfnWndProc = &CountingProc;
        windowClass.hInstance = ::GetModuleHandleW(/*lpModuleName=*/nullptr);
        windowClass.lpszClassName = kWindowClass;
        ::RegisterClassW(&windowClass);  // fails harmlessly when an earlier case registered it
        window_ = ::CreateWindowExW(/*dwExStyle=*/0, kWindowClass, /*lpWindowName=*/nullptr,
                                    /*dwStyle=*/0, /*X=*/0, /*Y=*/0, /*nWidth=*/0, /*nHeight=*/0,
                                    HWND_MESSAGE, /*hMenu=*/nullptr, windowClass.hInstance,
                                    /*lpParam=*/nullptr);
    }
    ~CountingWindow() {
        if (window_) ::DestroyWindow(window_);
    }
    CountingWindow(const CountingWindow&) = delete;
    CountingWindow& operator=(const CountingWindow&) = delete;
    HWND get() const { return window_; }

private:
    HWND window_ = nullptr;
};

void EmptyQueue() {
    MSG message;
    while (::PeekMessageW(&message, /*hWnd=*/nullptr, /*wMsgFilterMin=*/0, /*wMsgFilterMax=*/0,
                          PM_REMOVE)) {
    }
}

// Takes the quit out of the queue, if one is there; its exit code, or -1.
long TakeQuit() {
    MSG message;
    if (!::PeekMessageW(&message, /*hWnd=*/nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) return -1;
    return static_cast<long>(message.wParam);
}

enum class Quit { kNone, kPostQuitMessage, kThreadMessage };

struct PumpCase {
    const char* name;
    Quit quit;
};

// The main loop ends on WM_QUIT; a quit that arrives while a call pumps (the server deciding to
// exit, for one) must still be there when the call returns, with its exit code.
TEST(RealPumpMessages, DispatchesWhatIsQueuedAndLeavesAQuitInTheQueue) {
    const PumpCase cases[] = {
        {"no quit", Quit::kNone},
        {"PostQuitMessage", Quit::kPostQuitMessage},
        {"WM_QUIT posted to the thread", Quit::kThreadMessage},
    };
    for (const PumpCase& pumpCase : cases) {
        SCOPED_TRACE(pumpCase.name);
        const CountingWindow window;
        ASSERT_NE(window.get(), nullptr);
        EmptyQueue();
        dispatched = 0;
        ::PostMessageW(window.get(), kCounted, 0, 0);
        ::PostMessageW(window.get(), kCounted, 0, 0);
        if (pumpCase.quit == Quit::kPostQuitMessage) ::PostQuitMessage(7);
        if (pumpCase.quit == Quit::kThreadMessage) {
            ::PostThreadMessageW(::GetCurrentThreadId(), WM_QUIT, /*wParam=*/7, /*lParam=*/0);
        }

        os::RealSystem().PumpMessages();

        EXPECT_EQ(dispatched, 2) << "the queued messages are dispatched";
        EXPECT_EQ(TakeQuit(), pumpCase.quit == Quit::kNone ? -1 : 7)
            << "the quit is in the queue after the pump, with its exit code (-1: none)";
        EmptyQueue();
    }
}

// The first class's children keep the server's own error mode: their creation waits while the
// second class creates one with its raised mode in force (os/ChildCreation.h). Wine passes no
// error mode on, so the test shows the wait itself.
TEST(RealCreateProcess, WaitsWhileAnotherChildIsBeingCreated) {
    std::optional<os::ChildCreationLock> otherCreation;
    otherCreation.emplace();
    std::atomic<bool> returned{false};
    BOOL created = FALSE;
    PROCESS_INFORMATION info = {};
    std::thread firstClass([&] {
        STARTUPINFOA startup = {};
        startup.cb = sizeof(startup);
        char commandLine[] = "cmd.exe /c exit 0";
        created = os::RealSystem().CreateProcessA(
            /*lpApplicationName=*/nullptr, commandLine, /*lpProcessAttributes=*/nullptr,
            /*lpThreadAttributes=*/nullptr, /*bInheritHandles=*/FALSE, NORMAL_PRIORITY_CLASS,
            /*lpEnvironment=*/nullptr, /*lpCurrentDirectory=*/nullptr, &startup, &info);
        returned = true;
    });
    ::Sleep(1000);  // ample for a creation that does not wait
    EXPECT_FALSE(returned) << "a child was created while another creation held the lock";
    otherCreation.reset();
    firstClass.join();
    EXPECT_TRUE(created);
    EXPECT_FALSE(os::ChildCreationLock::HeldByThisThread());
    if (created) {
        ::WaitForSingleObject(info.hProcess, INFINITE);
        ::CloseHandle(info.hProcess);
        ::CloseHandle(info.hThread);
    }
}

}  // namespace
