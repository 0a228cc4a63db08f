#include "runner/Events.h"

#include <new>
#include <utility>

namespace runner {

namespace {

// Bytes decoded at a time: a line is told as soon as it is whole, and a reader holds at most
// this much decoded text beyond its place.
constexpr size_t kEventPiece = 16 * 1024;

ProcessEvent LineEvent(ProcessEvent::Kind kind, std::wstring line) {
    ProcessEvent event;
    event.kind = kind;
    event.line = std::move(line);
    return event;
}

}  // namespace

ProcessEvent EventCursor::Next(os::ProcessApi& system, OutputStream& output,
                               OutputStream* errors, HANDLE process) noexcept {
    OutputStream* taking = &output;
    try {
        std::wstring line;
        for (int turn = 0; turn < 2; ++turn) {
            const bool fromErrors = errors && errorsFirst_;
            if (errors) errorsFirst_ = !errorsFirst_;
            taking = fromErrors ? errors : &output;
            if (fromErrors ? TakeLine(*errors, errors_, line) : TakeLine(output, output_, line)) {
                return LineEvent(fromErrors ? ProcessEvent::Kind::ErrorLine
                                            : ProcessEvent::Kind::OutputLine,
                                 std::move(line));
            }
            if (!errors) break;
        }
    } catch (...) {
        // No memory for the text (RunFailure::OutOfMemory, std::bad_alloc): the run ends as one
        // whose output is too large for memory (error 7), and this reader's lines end here;
        // the exit still comes.
        taking->LoseForMemory();
        output_ = OutputStream::Cursor();
        output_.atEnd = true;
        errors_ = OutputStream::Cursor();
        errors_.atEnd = true;
    }
    const bool ended = output.Exhausted(output_) && output_.lines.Empty() &&
                       (!errors || (errors->Exhausted(errors_) && errors_.lines.Empty()));
    if (!ended) {
        output_.lines.Trim();
        errors_.lines.Trim();
        return ProcessEvent();
    }
    return AfterTheLines(system, process);
}

bool EventCursor::TakeLine(OutputStream& stream, OutputStream::Cursor& cursor,
                           std::wstring& line) {
    for (;;) {
        if (std::optional<std::wstring> whole = cursor.lines.NextLine()) {
            line = std::move(*whole);
            return true;
        }
        if (!stream.Advance(cursor, kEventPiece)) break;
    }
    if (!stream.Exhausted(cursor) || cursor.lines.Empty()) return false;
    line = cursor.lines.TakeRest();
    return true;
}

// The streams can end before the program does (it closed them): Exited waits for it.
ProcessEvent EventCursor::AfterTheLines(os::ProcessApi& system, HANDLE process) {
    ProcessEvent event;
    if (exitTold_) {
        event.kind = ProcessEvent::Kind::Done;
        return event;
    }
    if (system.WaitForSingleObject(process, 0) == WAIT_TIMEOUT) return event;
    exitTold_ = true;
    if (!system.GetExitCodeProcess(process, &event.exitCode)) {
        event.kind = ProcessEvent::Kind::Done;
        return event;
    }
    event.kind = ProcessEvent::Kind::Exited;
    return event;
}

}  // namespace runner
