#include "component/InterruptHelper.h"

#include "os/ProcessApi.h"
#include "runner/Interrupt.h"

#include <windows.h>
#include <shellapi.h>

#include <memory>
#include <string>
#include <vector>

namespace component {

namespace {

std::vector<std::wstring> CommandLineArguments() {
    struct LocalFreeDeleter {
        void operator()(LPWSTR* arguments) const { ::LocalFree(arguments); }
    };
    int count = 0;
    const std::unique_ptr<LPWSTR, LocalFreeDeleter> arguments(
        ::CommandLineToArgvW(::GetCommandLineW(), &count));
    if (!arguments) return {};
    return std::vector<std::wstring>(arguments.get(), arguments.get() + count);
}

}  // namespace

std::optional<int> RunAsInterruptHelper() {
    const std::vector<std::wstring> arguments = CommandLineArguments();
    if (arguments.size() < 2 || ::lstrcmpiW(arguments[1].c_str(), runner::kInterruptSwitch) != 0) {
        return std::nullopt;
    }
    const auto ids = runner::HelperProcessIds({arguments.begin() + 2, arguments.end()});
    if (!ids) return static_cast<int>(runner::kHelperBadArguments);
    return static_cast<int>(runner::SignalConsoles(os::RealProcessApi(), *ids));
}

}  // namespace component
