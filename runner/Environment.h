#pragma once
// A program's own environment: the server's, with the caller's "NAME=value" entries over it.

#include "os/ProcessApi.h"

#include <string>
#include <vector>

namespace runner {

// The block CreateProcessW takes with CREATE_UNICODE_ENVIRONMENT: the server's environment (its
// drive entries "=C:=C:\dir" kept) with the entries applied in order ("NAME=" removes NAME),
// names compared without regard to case, sorted as "Changing Environment Variables" requires:
// alphabetically by name, case-insensitive, Unicode order, without regard to locale. The entries
// must have passed CheckEnvironment. Throws RunFailure.
std::wstring EnvironmentBlock(os::ProcessApi& system, const std::vector<std::wstring>& entries);

// "NAME1, NAME2": the entries' names, never their values (they may hold secrets).
std::wstring EnvironmentNames(const std::vector<std::wstring>& entries);

}  // namespace runner
