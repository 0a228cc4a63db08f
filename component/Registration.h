#pragma once
// Self-registration: the class, its ProgID and the type library, machine-wide or per user.

#include <windows.h>

namespace component {

enum class RegistrationScope { Machine, User };

HRESULT RegisterServer(RegistrationScope scope);
HRESULT UnregisterServer(RegistrationScope scope);

}  // namespace component
