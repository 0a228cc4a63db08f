#include "runner/Events.h"

#include <utility>

namespace runner {

namespace {

// Bytes decoded at a time: lines are told as soon as they are whole, without waiting for more.
constexpr size_t kEventPiece = 64 * 1024;

template <typename Call>
void Tell(ProcessListener* listener, Call call) {
    if (!listener) return;  // nobody listens: the lines go by
    try {
        call(*listener);
    } catch (...) {
        // A listener's failure is its own: the events go on.
    }
}

}  // namespace

EventThread::EventThread(os::ProcessApi& system, News& news, OutputStream& output,
                         OutputStream* errors, const os::ProcessHandle& process)
    : system_(system), news_(news), output_(output), errors_(errors), process_(process),
      thread_(system) {}

EventThread::~EventThread() = default;

void EventThread::Listen(std::shared_ptr<ProcessListener> listener) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        listener_ = std::move(listener);
        if (listener_ && !thread_ && !stopping_) {
            output_.PlaceAtLineInProgress(outputCursor_);
            if (errors_) errors_->PlaceAtLineInProgress(errorCursor_);
            thread_.Reset(system_.CreateThread(&EventThread::Main, this));
            if (!thread_) {
                listener_.reset();
                throw RunFailure::FromWin32(system_, system_.GetLastError());
            }
        }
    }
    news_.Raise();  // a running thread takes the new listener now
}

void EventThread::RequestStop() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    news_.Raise();
}

void EventThread::Join() {
    HANDLE thread = nullptr;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        thread = thread_.get();
    }
    if (thread) system_.WaitForSingleObject(thread, INFINITE);
}

DWORD WINAPI EventThread::Main(LPVOID parameter) {
    static_cast<EventThread*>(parameter)->Run();
    return 0;
}

void EventThread::Run() {
    std::shared_ptr<ProcessListener> current;
    for (;;) {
        const unsigned long long seen = news_.Seen();
        if (!Follow(current)) break;
        bool more = Deliver(output_, outputCursor_, current.get(), /*errorLine=*/false);
        if (errors_) more = Deliver(*errors_, errorCursor_, current.get(), true) || more;
        if (more) continue;
        if (AllDelivered()) {
            // The streams can end before the program does (it closed them): Exited waits for it.
            system_.WaitForSingleObject(process_.get(), INFINITE);
            if (Follow(current)) TellExit(current.get());
            break;
        }
        news_.WaitPast(seen, std::nullopt);
    }
    Tell(current.get(), [](ProcessListener& to) { to.ThreadEnds(); });
}

bool EventThread::Follow(std::shared_ptr<ProcessListener>& current) {
    std::shared_ptr<ProcessListener> wanted;
    bool stopping = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        wanted = listener_;
        stopping = stopping_;
    }
    if (wanted != current) {
        Tell(current.get(), [](ProcessListener& to) { to.ThreadEnds(); });
        current = std::move(wanted);
        Tell(current.get(), [](ProcessListener& to) { to.ThreadStarts(); });
    }
    return !stopping;
}

// One piece of the stream: its whole lines, and at its end the last partial line. False when
// nothing new was there.
bool EventThread::Deliver(OutputStream& stream, OutputStream::Cursor& cursor,
                          ProcessListener* listener, bool errorLine) {
    bool told = false;
    const auto tell = [&](const std::wstring& line) {
        Tell(listener, [&](ProcessListener& to) {
            errorLine ? to.ErrorLine(line) : to.OutputLine(line);
        });
        told = true;
    };
    try {
        const bool advanced = stream.Advance(cursor, kEventPiece);
        while (std::optional<std::wstring> line = cursor.lines.NextLine()) tell(*line);
        if (!advanced && stream.Exhausted(cursor) && !cursor.lines.Empty()) {
            tell(cursor.lines.TakeRest());
        }
        return advanced || told;
    } catch (...) {
        // No memory for the text (RunFailure::OutOfMemory, std::bad_alloc): these events end.
        cursor = OutputStream::Cursor();
        cursor.atEnd = true;
        return told;
    }
}

bool EventThread::AllDelivered() {
    const auto delivered = [](OutputStream& stream, OutputStream::Cursor& cursor) {
        return stream.Exhausted(cursor) && cursor.lines.Empty();
    };
    return delivered(output_, outputCursor_) && (!errors_ || delivered(*errors_, errorCursor_));
}

void EventThread::TellExit(ProcessListener* listener) {
    DWORD exitCode = 0;
    if (!system_.GetExitCodeProcess(process_.get(), &exitCode)) return;
    Tell(listener, [&](ProcessListener& to) { to.Exited(exitCode); });
}

}  // namespace runner
