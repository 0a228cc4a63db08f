#pragma once
// Owns one kernel handle and closes it through the os layer, so that fakes see every close.

#include "os/OwnedHandle.h"
#include "os/System.h"

namespace os {

using Handle = OwnedHandle<System>;

}  // namespace os
