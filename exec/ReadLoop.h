#pragma once
// The read loop of the captured run, apart so that its limit can be tried with small sizes.

#include "os/System.h"

#include <string>

namespace exec {

// The size of every read request.
constexpr DWORD kReadSize = 10000;

// The most output one capture can hold: what a string, and the ANSI conversion with its int
// lengths, can take.
size_t CaptureLimit();

// Reads until a read fails (the end of the pipe, or any other failure), serving pending messages
// after every read, the failing one included. The bytes are kept undecoded so that a double-byte
// character split across two reads stays whole. Throws std::bad_alloc, before the read, once a
// further read could take the output past the limit.
std::string ReadUntilEnd(os::System& system, HANDLE readEnd, size_t limit = CaptureLimit());

}  // namespace exec
