#include "runner/MessageWait.h"

#include "runner/Runner.h"

#include <vector>

namespace runner {

namespace {

// Holds back a WM_QUIT taken from the queue while the wait pumps, and posts it again at the
// end: posted at once, it would wake every later wait of this loop at once.
class QuitKeeper {
public:
    explicit QuitKeeper(os::ProcessApi& system) : system_(system) {}
    ~QuitKeeper() {
        if (seen_) system_.PostQuitMessage(exitCode_);
    }
    QuitKeeper(const QuitKeeper&) = delete;
    QuitKeeper& operator=(const QuitKeeper&) = delete;
    void Keep(WPARAM exitCode) {
        seen_ = true;
        exitCode_ = static_cast<int>(exitCode);
    }

private:
    os::ProcessApi& system_;
    bool seen_ = false;
    int exitCode_ = 0;
};

void ServeMessages(os::ProcessApi& system, QuitKeeper& quit) {
    MSG message;
    while (system.PeekMessageW(&message, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            quit.Keep(message.wParam);
            continue;
        }
        system.TranslateMessage(&message);
        system.DispatchMessageW(&message);
    }
}

std::vector<HANDLE> Unsignaled(os::ProcessApi& system, const HANDLE* handles, size_t count) {
    std::vector<HANDLE> pending;
    for (size_t i = 0; i < count; ++i) {
        if (handles[i] && system.WaitForSingleObject(handles[i], 0) == WAIT_TIMEOUT) {
            pending.push_back(handles[i]);
        }
    }
    return pending;
}

class Deadline {
public:
    Deadline(os::ProcessApi& system, DWORD milliseconds)
        : system_(system), infinite_(milliseconds == INFINITE),
          end_(system.GetTickCount64() + milliseconds) {}
    DWORD Remaining() const {
        if (infinite_) return INFINITE;
        const ULONGLONG now = system_.GetTickCount64();
        return now >= end_ ? 0 : static_cast<DWORD>(end_ - now);
    }

private:
    os::ProcessApi& system_;
    bool infinite_;
    ULONGLONG end_;
};

}  // namespace

bool WaitServingMessages(os::ProcessApi& system, const HANDLE* handles, size_t count,
                         DWORD milliseconds) {
    QuitKeeper quit(system);
    const Deadline deadline(system, milliseconds);
    for (;;) {
        const std::vector<HANDLE> pending = Unsignaled(system, handles, count);
        if (pending.empty()) return true;
        const DWORD pendingCount = static_cast<DWORD>(pending.size());
        // MWMO_INPUTAVAILABLE: a message already seen but left in the queue still wakes it.
        const DWORD woken = system.MsgWaitForMultipleObjectsEx(
            pendingCount, pending.data(), deadline.Remaining(), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (woken == WAIT_OBJECT_0 + pendingCount) {
            ServeMessages(system, quit);
        } else if (woken == WAIT_TIMEOUT) {
            return Unsignaled(system, handles, count).empty();
        } else if (woken >= WAIT_OBJECT_0 + pendingCount) {
            throw RunFailure::FromWin32(system, system.GetLastError());
        }
    }
}

}  // namespace runner
