#include "os/ProcessApi.h"
#include "runner/Runner.h"

#include <utility>

namespace runner {

RunFailure::RunFailure(HRESULT status, std::wstring description)
    : status_(status), description_(std::move(description)) {}

RunFailure RunFailure::InvalidArgument(std::wstring description) {
    return RunFailure(static_cast<HRESULT>(0x800A0005), std::move(description));
}

RunFailure RunFailure::OutOfMemory() {
    return RunFailure(static_cast<HRESULT>(0x800A0007), L"Out of memory");
}

RunFailure RunFailure::FromWin32(os::ProcessApi& system, DWORD code) {
    return RunFailure(HRESULT_FROM_WIN32(code), system.MessageText(code));
}

}  // namespace runner
