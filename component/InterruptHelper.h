#pragma once
// The server's executable as the helper that sends a program's console its Ctrl+C
// (runner/Interrupt.h): a hidden switch, handled before anything of COM starts.

#include <optional>

namespace component {

// The helper's exit code when this process was started as the helper; nullopt otherwise.
std::optional<int> RunAsInterruptHelper();

}  // namespace component
