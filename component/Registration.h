#pragma once
// Self-registration: the classes, their ProgIDs and type libraries, machine-wide or per user, and
// machine-wide the server's AppID with its launch permission.

#include <windows.h>

namespace component {

enum class RegistrationScope { Machine, User };

HRESULT RegisterServer(RegistrationScope scope);
HRESULT UnregisterServer(RegistrationScope scope);

}  // namespace component
