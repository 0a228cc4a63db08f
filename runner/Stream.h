#pragma once
// The program's standard streams as the server holds them. An output stream (standard output,
// or a separate standard error) is the server's overlapped read end of its pipe, read into a
// buffer by the completion pool's threads (runner/CompletionPool.h), the text decoded once after
// its end by the first thread that asks for it, and places in it from which its text is taken in pieces of whole characters and lines (the
// pull reads', the events'). An input stream is the server's write end of the program's input
// pipe, the encoder and the writes.

#include "os/ProcessHandle.h"
#include "runner/CompletionPool.h"
#include "runner/Lines.h"
#include "runner/OutputBuffer.h"
#include "runner/Runner.h"
#include "runner/WholeCharacters.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace runner {

// Wakes the threads that wait for a stream (a ReadLine) and tells the events' listener: new
// bytes, an end, the exit. Each waiter says what it has seen, so that nothing raised in between
// is missed.
class News {
public:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;
    unsigned long long Seen() const;
    void Raise();
    // Told at each Raise from now on (null: nobody).
    void Watch(std::shared_ptr<ProcessListener> listener);
    // False when the deadline (none: no limit) passed first.
    bool WaitPast(unsigned long long seen, const Deadline& deadline) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable raised_;
    unsigned long long count_ = 0;
    std::shared_ptr<ProcessListener> listener_;
};

class OutputStream final : private CompletionTarget {
public:
    // `endTree` ends the program's tree: called on a reading thread when the output can no
    // longer be taken (too large, a failed read), so that the tree's writes fail and it ends.
    OutputStream(os::ProcessApi& system, const Encoding& encoding, News& news,
                 std::function<void()> endTree);
    ~OutputStream();  // after Stop
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    // The launch fills it in, opened for overlapped reads.
    os::ProcessHandle& ReadEnd() { return readEnd_; }
    void StartReader();  // throws RunFailure
    // Signaled once the stream has ended (and its reading no longer touches it); null while
    // nothing reads it (it counts as ended then).
    HANDLE Reader() const { return reading_ ? endedEvent_.get() : nullptr; }
    bool Ended();
    // A part of it could not be held (an event's line): the output is lost as one too large
    // for memory, and the tree ends.
    void LoseForMemory();
    // Lets the reader go once the tree has ended (waiting at most `grace` for the pipe's end,
    // then cancelling the read): afterwards it no longer uses this stream.
    void Stop(DWORD grace);

    // Everything so far, decoded; throws RunFailure when the output was lost.
    os::Bstr Text();
    // The whole text once, after the end, without copying it (Run).
    os::Bstr TakeText();
    unsigned long long ByteCount() const { return buffer_.Count(); }
    // The failure that lost the output (too large, a failed read), for the end's log entry.
    std::optional<RunFailure> Loss() const;
    void ThrowIfLost() const;

    // A place in the stream from which its text is taken in order, each character once.
    struct Cursor {
        size_t bytes = 0;   // taken up to here, where a character begins
        size_t chars = 0;   // and those bytes decode to this many code units
        bool atEnd = false;  // placed at the end: nothing will come
        LineSplitter lines;  // taken and decoded, not yet handed out
    };
    // Decodes up to `most` more bytes (whole characters; at the end, all) into the cursor's
    // lines. False when nothing new was there.
    bool Advance(Cursor& cursor, size_t most);
    // The stream has ended and the cursor has taken all of it.
    bool Exhausted(const Cursor& cursor);

    // The pull reads (any thread; one place for all of them).
    os::Bstr ReadNew();
    std::optional<os::Bstr> ReadLine(DWORD milliseconds);
    bool AtEndOfPull();

private:
    void Completed(DWORD bytes, DWORD error) noexcept override;
    void ReadNext();      // the next read, or the end
    void Finish();        // on whichever thread saw the end: the stream's last step
    void DecodeWholeOnce();
    bool Lost() const { return tooLarge_ || decodeTooLarge_ || readError_ != ERROR_SUCCESS; }
    std::optional<os::Bstr> NextPulledLine();

    os::ProcessApi& system_;
    const Encoding encoding_;
    const WholeCharacters characters_;
    News& news_;
    const std::function<void()> endTree_;
    std::shared_ptr<CompletionPool> pool_;
    std::mutex readEndMutex_;  // a cancel never meets the read end's close
    os::ProcessHandle readEnd_;
    os::ProcessHandle endedEvent_;
    std::atomic<bool> reading_{false};  // a read was asked for: the end event will be set
    OVERLAPPED operation_ = {};         // the one read pending at a time
    OutputBuffer buffer_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> ended_{false};  // the reader has taken its last byte
    std::atomic<bool> tooLarge_{false};
    std::atomic<DWORD> readError_{ERROR_SUCCESS};  // a failed read other than the pipe's end
    // Set by the first asker once the pipe has ended: the whole text, and the bytes given back.
    // Published by `decodedReady_` and never changed afterwards (but for TakeText).
    std::optional<os::Bstr> decoded_;
    std::atomic<bool> decodedReady_{false};
    std::atomic<bool> decodeTooLarge_{false};
    std::mutex decodeMutex_;  // one decode of the whole text
    std::mutex pullMutex_;  // never held while waiting
    Cursor pull_;
};

class InputStream {
public:
    InputStream(os::ProcessApi& system, const Encoding& encoding);
    ~InputStream();  // after Close and StopFeeding
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    os::ProcessHandle& WriteEnd() { return writeEnd_; }  // the launch fills it in (or not: NUL)
    std::string Encode(std::wstring_view text) const;  // throws RunFailure::OutOfMemory
    // Blocks only the caller while the pipe is full. Error 5 "input is closed" once closed (or
    // with no pipe), also for a write that Close cut short; the system's error when the program
    // no longer reads it (ended, or closed its input).
    void Write(std::string_view bytes);
    // Closes the server's end, cancelling a write that blocks meanwhile. True the first time,
    // when there was a pipe to close.
    bool Close();
    // Writes `bytes` on a thread of its own, then closes (Run's input).
    void StartFeeding(std::string bytes);
    void StopFeeding();  // closes, and lets the feeding thread go

private:
    static DWORD WINAPI FeederMain(LPVOID parameter);
    DWORD WriteWhole(std::string_view bytes);

    os::ProcessApi& system_;
    const Encoding encoding_;
    os::ProcessHandle writeEnd_;
    std::mutex turn_;  // one write at a time, so that two callers' texts never interleave
    std::mutex mutex_;  // guards what follows; never held while a write blocks
    std::condition_variable writerLeft_;
    std::atomic<bool> closed_{false};
    HANDLE writer_ = nullptr;  // the thread blocked in a write now, for Close to cancel
    std::string feed_;
    os::ProcessHandle feeder_;
};

}  // namespace runner
