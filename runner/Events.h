#pragma once
// One reader's places in the process's events: a cursor in each output stream, taken in turns
// so that neither stream waits for the other, and whether Exited was told. It decodes a small
// piece at a time, only when its lines are wanted: a reader that is behind holds its place, not
// the text, and one at rest gives the room of its last piece back.

#include "os/ProcessApi.h"
#include "runner/Runner.h"
#include "runner/Stream.h"

namespace runner {

class EventCursor {
public:
    // `errors` is null when standard error is merged into the output; `process` is the
    // program's handle. The streams outlive every call.
    ProcessEvent Next(os::ProcessApi& system, OutputStream& output, OutputStream* errors,
                      HANDLE process) noexcept;

private:
    // The next whole line of one stream, decoding more when none is whole; at the stream's end
    // its last partial line.
    bool TakeLine(OutputStream& stream, OutputStream::Cursor& cursor, std::wstring& line);
    ProcessEvent AfterTheLines(os::ProcessApi& system, HANDLE process);

    OutputStream::Cursor output_;
    OutputStream::Cursor errors_;
    bool errorsFirst_ = false;  // the stream whose turn it is
    bool exitTold_ = false;
};

}  // namespace runner
