#pragma once
// Owns one kernel handle and closes it through the runner's os layer.

#include "os/OwnedHandle.h"
#include "os/ProcessApi.h"

namespace os {

using ProcessHandle = OwnedHandle<ProcessApi>;

}  // namespace os
