#include "runner/Runner.h"

#include <cmath>

namespace runner {

DWORD TimeoutFromSeconds(double seconds) {
    if (std::isnan(seconds) || seconds < 0) {
        throw RunFailure::InvalidArgument(
            L"Invalid procedure call or argument: the timeout cannot be negative");
    }
    if (seconds == 0) return INFINITE;
    // Rounded up, so that a tiny limit is still a limit; beyond the largest finite wait, none.
    const double milliseconds = std::ceil(seconds * 1000.0);
    if (milliseconds >= static_cast<double>(INFINITE)) return INFINITE;
    return static_cast<DWORD>(milliseconds);
}

DWORD GraceFromSeconds(double seconds) {
    if (std::isnan(seconds) || seconds < 0) {
        throw RunFailure::InvalidArgument(
            L"Invalid procedure call or argument: the grace cannot be negative");
    }
    return seconds == 0 ? 0 : TimeoutFromSeconds(seconds);
}

}  // namespace runner
