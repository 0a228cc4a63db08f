#include "runner/Stream.h"

#include "os/Text.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace runner {

namespace {

// Until the first bytes come, a read waits with a small buffer: a program that writes nothing
// costs little. Once output comes, a read is never asked to take less than kLeastRead, so that
// it arrives in large pieces.
constexpr size_t kFirstRead = 4 * 1024;
constexpr size_t kLeastRead = 64 * 1024;
// How many bytes a pull read or a line decodes at a time: the buffer's lock is held meanwhile,
// and the reader waits for it to commit its next read.
constexpr size_t kPullPiece = 1024 * 1024;
constexpr size_t kLinePiece = 64 * 1024;
// One write at a time, so that Close finds the writer between two soon.
constexpr size_t kWritePiece = 64 * 1024;
constexpr DWORD kCancelRetry = 50;

RunFailure InputClosed() {
    return RunFailure::InvalidArgument(
        L"Invalid procedure call or argument: the input is closed");
}

News::Deadline DeadlineAfter(DWORD milliseconds) {
    if (milliseconds == INFINITE) return std::nullopt;
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

}  // namespace

unsigned long long News::Seen() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

void News::Raise() {
    std::shared_ptr<ProcessListener> listener;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        listener = listener_;
    }
    raised_.notify_all();
    if (listener) listener->EventsArrived();
}

void News::Watch(std::shared_ptr<ProcessListener> listener) {
    const std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
}

bool News::WaitPast(unsigned long long seen, const Deadline& deadline) const {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto past = [&] { return count_ != seen; };
    if (!deadline) {
        raised_.wait(lock, past);
        return true;
    }
    return raised_.wait_until(lock, *deadline, past);
}

OutputStream::OutputStream(os::ProcessApi& system, const Encoding& encoding, News& news,
                           std::function<void()> endTree)
    : system_(system), encoding_(encoding), characters_(system, encoding), news_(news),
      endTree_(std::move(endTree)), readEnd_(system), endedEvent_(system), buffer_(system) {}

OutputStream::~OutputStream() = default;

void OutputStream::StartReader() {
    pool_ = CompletionPool::For(system_);
    endedEvent_.Reset(system_.CreateEventW(/*bManualReset=*/TRUE, /*bInitialState=*/FALSE));
    if (!endedEvent_) throw RunFailure::FromWin32(system_, system_.GetLastError());
    pool_->Tie(readEnd_.get(), *this);
    reading_ = true;
    ReadNext();
}

// Everything the pipe brings goes straight into the buffer, one read at a time, until every
// writer has closed its end. It only appends: whoever takes the text decodes it.
void OutputStream::ReadNext() {
    if (stopping_) {
        Finish();
        return;
    }
    const OutputBuffer::Room room = buffer_.Reserve(buffer_.Count() == 0 ? kFirstRead : kLeastRead);
    if (room.size == 0) {
        tooLarge_ = true;
        Finish();
        return;
    }
    operation_ = OVERLAPPED{};
    if (system_.ReadFileOverlapped(readEnd_.get(), room.data, room.size, &operation_)) return;
    const DWORD error = system_.GetLastError();
    if (error == ERROR_IO_PENDING) return;  // its end comes through the port, as a success's does
    if (error != ERROR_BROKEN_PIPE && !stopping_) readError_ = error;
    Finish();
}

// On a pool thread: a read has ended.
void OutputStream::Completed(DWORD bytes, DWORD error) noexcept {
    if (error == ERROR_SUCCESS) {
        buffer_.Commit(bytes);
        news_.Raise();
        ReadNext();
        return;
    }
    if (error != ERROR_BROKEN_PIPE && !stopping_) readError_ = error;
    Finish();
}

void OutputStream::Finish() {
    if (tooLarge_ || readError_ != ERROR_SUCCESS) {
        // Nobody takes the tree's output any more: its writes fail from now on, and it ends.
        {
            const std::lock_guard<std::mutex> lock(readEndMutex_);
            readEnd_.Close();
        }
        endTree_();
    }
    if (tooLarge_) buffer_.Discard();
    ended_ = true;
    news_.Raise();
    // The last step: the owner may let the stream go the moment it sees the event.
    system_.SetEvent(endedEvent_.get());
}

// On the thread that first asks for the ended stream's whole text, never on a reading thread:
// a large output's decoding holds up no other program's reads. Once only; meanwhile the other
// askers wait for it, and a cursor reads on from the bytes or, once they are gone, the text.
void OutputStream::DecodeWholeOnce() {
    const std::lock_guard<std::mutex> lock(decodeMutex_);
    if (decodedReady_ || Lost()) return;
    try {
        decoded_ = buffer_.WithBytes([&](std::string_view bytes) { return Decode(encoding_, bytes); });
        decodedReady_ = true;
    } catch (const RunFailure&) {
        decodeTooLarge_ = true;
    } catch (const std::bad_alloc&) {
        decodeTooLarge_ = true;
    }
    buffer_.Discard();  // the text holds it all now, or nothing can
}

void OutputStream::LoseForMemory() {
    tooLarge_ = true;
    endTree_();
    news_.Raise();
}

bool OutputStream::Ended() {
    return !reading_ || system_.WaitForSingleObject(endedEvent_.get(), 0) != WAIT_TIMEOUT;
}

// The reading ends by itself once the tree has let go of the pipe; a writer outside the job
// (when there is none) could hold it for ever, so after the grace the read is cancelled.
void OutputStream::Stop(DWORD grace) {
    if (!reading_ || system_.WaitForSingleObject(endedEvent_.get(), grace) != WAIT_TIMEOUT) return;
    stopping_ = true;
    do {
        // Repeated: a cancel that comes between two reads cancels nothing (the next read then
        // sees the stop).
        const std::lock_guard<std::mutex> lock(readEndMutex_);
        if (readEnd_) system_.CancelIoEx(readEnd_.get(), &operation_);
    } while (system_.WaitForSingleObject(endedEvent_.get(), kCancelRetry) == WAIT_TIMEOUT);
}

os::Bstr OutputStream::Text() {
    if (ended_) DecodeWholeOnce();
    // Looked at under the buffer's lock: the decoding publishes the whole text before it gives
    // the bytes back (under the same lock), so one of the two is always there, and the text
    // never comes back shorter than it was.
    return buffer_.WithBytes([&](std::string_view bytes) {
        ThrowIfLost();
        if (!decodedReady_) return Decode(encoding_, bytes);  // still arriving: so far
        try {
            return os::Bstr(decoded_->view());
        } catch (const std::bad_alloc&) {
            throw RunFailure::OutOfMemory();
        }
    });
}

os::Bstr OutputStream::TakeText() {
    if (ended_) DecodeWholeOnce();
    ThrowIfLost();
    if (decodedReady_) return std::exchange(*decoded_, os::Bstr());
    return Text();
}

std::optional<RunFailure> OutputStream::Loss() const {
    if (tooLarge_ || decodeTooLarge_) return RunFailure::OutOfMemory();
    if (readError_ != ERROR_SUCCESS) return RunFailure::FromWin32(system_, readError_);
    return std::nullopt;
}

void OutputStream::ThrowIfLost() const {
    if (std::optional<RunFailure> loss = Loss()) throw *loss;
}

bool OutputStream::Advance(Cursor& cursor, size_t most) {
    if (cursor.atEnd) return false;
    std::wstring text;
    const bool advanced = buffer_.WithBytes([&](std::string_view bytes) {
        if (Lost()) return false;
        if (decodedReady_) {
            // The bytes are gone: the same text, from the whole, where the cursor's bytes end.
            const std::wstring_view whole = decoded_->view();
            if (cursor.chars >= whole.size()) return false;
            text.assign(whole.substr(cursor.chars, most));
            cursor.chars += text.size();
            return true;
        }
        if (cursor.bytes >= bytes.size()) return false;
        const std::string_view fresh = bytes.substr(cursor.bytes);
        // At the end the last bytes go too, whole characters or not, as the whole decodes them.
        const bool last = ended_ && fresh.size() <= most;
        const size_t taken = last ? fresh.size() : characters_.Prefix(fresh.substr(0, most));
        if (taken == 0) return false;
        const os::Bstr piece = Decode(encoding_, fresh.substr(0, taken));
        text.assign(piece.view());
        cursor.bytes += taken;
        cursor.chars += text.size();
        return true;
    });
    if (advanced) cursor.lines.Append(text);
    return advanced;
}

bool OutputStream::Exhausted(const Cursor& cursor) {
    if (!ended_) return false;
    if (cursor.atEnd) return true;
    return buffer_.WithBytes([&](std::string_view bytes) {
        if (Lost()) return true;
        if (decodedReady_) return cursor.chars >= decoded_->size();
        return cursor.bytes >= bytes.size();
    });
}

os::Bstr OutputStream::ReadNew() {
    const std::lock_guard<std::mutex> lock(pullMutex_);
    while (Advance(pull_, kPullPiece)) {
    }
    ThrowIfLost();
    try {
        return os::Bstr(pull_.lines.TakeRest());
    } catch (const std::bad_alloc&) {
        throw RunFailure::OutOfMemory();
    }
}

// Under the pull lock: the next line, decoding piece by piece until one is whole; at the end
// the last partial line, then "" for ever.
std::optional<os::Bstr> OutputStream::NextPulledLine() {
    try {
        for (;;) {
            if (std::optional<std::wstring> line = pull_.lines.NextLine()) return os::Bstr(*line);
            if (!Advance(pull_, kLinePiece)) break;
        }
        ThrowIfLost();
        if (Exhausted(pull_)) return os::Bstr(pull_.lines.TakeRest());
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        throw RunFailure::OutOfMemory();
    }
}

std::optional<os::Bstr> OutputStream::ReadLine(DWORD milliseconds) {
    const News::Deadline deadline = DeadlineAfter(milliseconds);
    for (;;) {
        const unsigned long long seen = news_.Seen();
        {
            const std::lock_guard<std::mutex> lock(pullMutex_);
            if (std::optional<os::Bstr> line = NextPulledLine()) return line;
        }
        // Without the pull lock, so that other reads go on meanwhile.
        if (!news_.WaitPast(seen, deadline)) {
            const std::lock_guard<std::mutex> lock(pullMutex_);
            return NextPulledLine();  // what came with the limit still counts
        }
    }
}

bool OutputStream::AtEndOfPull() {
    const std::lock_guard<std::mutex> lock(pullMutex_);
    // Takes an LF that still belongs to a CR already handed out at the end of a line.
    Advance(pull_, kLinePiece);
    return Exhausted(pull_) && pull_.lines.Empty();
}

InputStream::InputStream(os::ProcessApi& system, const Encoding& encoding)
    : system_(system), encoding_(encoding), writeEnd_(system), feeder_(system) {}

InputStream::~InputStream() = default;

std::string InputStream::Encode(std::wstring_view text) const {
    try {
        if (encoding_.kind == Encoding::Kind::CodePage) return os::ToAnsi(encoding_.codePage, text);
        std::string bytes;
        if (text.size() > bytes.max_size() / sizeof(wchar_t)) throw std::bad_alloc();
        bytes.resize(text.size() * sizeof(wchar_t));
        std::memcpy(bytes.data(), text.data(), bytes.size());  // the platform's own byte order
        return bytes;
    } catch (const std::bad_alloc&) {
        throw RunFailure::OutOfMemory();
    }
}

void InputStream::Write(std::string_view bytes) {
    const std::lock_guard<std::mutex> turn(turn_);
    // CancelSynchronousIo needs a handle with THREAD_TERMINATE access to the writing thread.
    const os::ProcessHandle self(system_,
                                 system_.OpenThread(THREAD_TERMINATE, /*bInheritHandle=*/FALSE,
                                                    system_.GetCurrentThreadId()));
    if (!self) throw RunFailure::FromWin32(system_, system_.GetLastError());
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || !writeEnd_) throw InputClosed();
        writer_ = self.get();
    }
    const DWORD error = WriteWhole(bytes);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        writer_ = nullptr;
    }
    writerLeft_.notify_all();
    if (error == ERROR_SUCCESS) return;
    if (closed_ && error == ERROR_OPERATION_ABORTED) throw InputClosed();
    throw RunFailure::FromWin32(system_, error);
}

// The write end stays open meanwhile: Close waits for the writer to leave before closing it.
DWORD InputStream::WriteWhole(std::string_view bytes) {
    size_t offset = 0;
    while (offset < bytes.size()) {
        if (closed_) return ERROR_OPERATION_ABORTED;
        const DWORD piece = static_cast<DWORD>(std::min(bytes.size() - offset, kWritePiece));
        DWORD written = 0;
        if (!system_.WriteFile(writeEnd_.get(), bytes.data() + offset, piece, &written)) {
            return system_.GetLastError();
        }
        offset += written;
    }
    return ERROR_SUCCESS;
}

bool InputStream::Close() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_) return false;
    closed_ = true;
    while (writer_) {
        // Repeated: a cancel that comes before the writer's next WriteFile cancels nothing.
        system_.CancelSynchronousIo(writer_);
        writerLeft_.wait_for(lock, std::chrono::milliseconds(kCancelRetry));
    }
    const bool hadPipe = static_cast<bool>(writeEnd_);
    writeEnd_.Close();
    return hadPipe;
}

DWORD WINAPI InputStream::FeederMain(LPVOID parameter) {
    auto* input = static_cast<InputStream*>(parameter);
    try {
        input->Write(input->feed_);
    } catch (...) {
        // A program may end or close its input before it has read all of it: its choice.
    }
    std::string().swap(input->feed_);
    input->Close();
    return 0;
}

void InputStream::StartFeeding(std::string bytes) {
    feed_ = std::move(bytes);
    feeder_.Reset(system_.CreateThread(&InputStream::FeederMain, this));
    if (!feeder_) throw RunFailure::FromWin32(system_, system_.GetLastError());
}

void InputStream::StopFeeding() {
    Close();
    if (feeder_) system_.WaitForSingleObject(feeder_.get(), INFINITE);
}

}  // namespace runner
