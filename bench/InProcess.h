#pragma once
// The capture measured inside the benchmark's own process: the project's RunCmd2 and the
// second class's runner (with the real os layer and the real debug log, as the server runs
// them) and a bare reader of the same pipe, the limit that RunCmd2 is held against.

#include <cstddef>
#include <string>

namespace bench {

// Each returns the seconds one run took, or a negative value when the output was not the size
// the fixture wrote.

// RunCmd2 as the server runs it, with the debug log beside this executable.
double TimeRunCmd2(const std::wstring& commandLine, size_t expectedLength);
// The same with a log that keeps nothing: how much of the time the log entry costs.
double TimeRunCmd2WithoutLog(const std::wstring& commandLine, size_t expectedLength);
// The runner behind the second class (runner::Run, no timeout, the ANSI code page), with the
// debug log beside this executable: the second class's own cost without COM.
double TimeRunner(const std::wstring& commandLine, size_t expectedLength);
// The same pipe and launch, the same 10000-byte reads, one decode into a std::wstring.
double TimeBareReader(const std::wstring& commandLine, size_t expectedLength);

}  // namespace bench
