// morvaneCom.exe: an out-of-process automation server. Started by COM with -Embedding, or by
// hand with a registration switch.

#include "component/ClassFactory.h"
#include "component/InterruptHelper.h"
#include "component/MorvaneObject.h"
#include "component/Registration.h"
#include "component/runner/RunnerApartment.h"
#include "component/runner/RunnerObject.h"
#include "component/ServerLifetime.h"
#include "component/ServerStart.h"
#include "component/SwitchFeedback.h"
#include "component/morvaneCom_h.h"
#include "component/morvaneRunner_h.h"

#include <objbase.h>
#include <shellapi.h>

#include <memory>
#include <optional>
#include <string>

namespace {

constexpr wchar_t kUsage[] =
    L"usage: morvaneCom.exe [/RegServer | /UnRegServer | /RegServerPerUser | /UnRegServerPerUser]\r\n"
    L"  /RegServer            register for all users (needs elevation)\r\n"
    L"  /UnRegServer          remove the registration for all users\r\n"
    L"  /RegServerPerUser     register for the current user only\r\n"
    L"  /UnRegServerPerUser   remove the current user's registration\r\n"
    L"COM starts the server itself with -Embedding.\r\n";

enum class Action { Serve, Register, Unregister, Usage };

struct Request {
    Action action = Action::Serve;
    component::RegistrationScope scope = component::RegistrationScope::Machine;
};

Request ParseSwitch(const std::wstring& argument) {
    if (argument.size() < 2 || (argument[0] != L'-' && argument[0] != L'/')) return {Action::Usage};
    const std::wstring name = argument.substr(1);
    const auto is = [&name](const wchar_t* expected) { return ::lstrcmpiW(name.c_str(), expected) == 0; };
    using component::RegistrationScope;
    if (is(L"Embedding") || is(L"Automation")) return {Action::Serve};
    if (is(L"RegServer")) return {Action::Register, RegistrationScope::Machine};
    if (is(L"UnRegServer")) return {Action::Unregister, RegistrationScope::Machine};
    if (is(L"RegServerPerUser")) return {Action::Register, RegistrationScope::User};
    if (is(L"UnRegServerPerUser")) return {Action::Unregister, RegistrationScope::User};
    return {Action::Usage};
}

Request ParseCommandLine() {
    int count = 0;
    struct LocalFreeDeleter {
        void operator()(LPWSTR* arguments) const { ::LocalFree(arguments); }
    };
    std::unique_ptr<LPWSTR, LocalFreeDeleter> arguments(
        ::CommandLineToArgvW(::GetCommandLineW(), &count));
    if (!arguments || count < 2) return {Action::Serve};
    if (count > 2) return {Action::Usage};
    return ParseSwitch(arguments.get()[1]);
}

class ComApartment {
public:
    // A single-threaded apartment without OLE1's DDE support (COINIT_DISABLE_OLE1DDE): nothing
    // here speaks OLE1, and the apartment then takes no part in DDE broadcasts.
    ComApartment()
        : hr_(::CoInitializeEx(/*pvReserved=*/nullptr,
                               COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ~ComApartment() {
        if (SUCCEEDED(hr_)) ::CoUninitialize();
    }
    HRESULT status() const { return hr_; }

private:
    HRESULT hr_;
};

int Serve() {
    ComApartment apartment;
    if (FAILED(apartment.status())) return 1;
    // Released when Serve returns, before the apartment ends.
    component::KeptStubs firstClassStubs;
    (void)component::MorvaneObject::KeepStubs(firstClassStubs);
    static component::ClassFactory factory(&component::MorvaneObject::Create);
    static component::ClassFactory runnerFactory(&component::RunnerObject::Create);
    component::ServerStart start(component::ServerLifetime::Instance(),
                                 component::RunnerApartment::Instance());
    if (!start.Start({CLSID_morvaneCom, factory, CLSID_morvaneRunner, runnerFactory,
                      &component::RunnerObject::KeepStubs})) {
        return 1;
    }
    MSG message;
    while (::GetMessageW(&message, /*hWnd=*/nullptr, /*wMsgFilterMin=*/0, /*wMsgFilterMax=*/0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    start.Stop();
    return 0;
}

int RunRegistration(const Request& request) {
    ComApartment apartment;
    const bool registering = request.action == Action::Register;
    const HRESULT hr = registering ? component::RegisterServer(request.scope)
                                   : component::UnregisterServer(request.scope);
    if (SUCCEEDED(hr)) return 0;
    component::WriteToStandardError(
        component::RegistrationFailureText(registering, request.scope, hr));
    return 1;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    // Nothing may end the process through an exception; the COM entry points catch their own,
    // this is for the start-up and registration paths.
    try {
        // The helper that signals a program's console: it must create nothing and touch no COM.
        if (const std::optional<int> helperCode = component::RunAsInterruptHelper()) {
            return *helperCode;
        }
        const Request request = ParseCommandLine();
        switch (request.action) {
        case Action::Serve:
            return Serve();
        case Action::Register:
        case Action::Unregister:
            return RunRegistration(request);
        case Action::Usage:
            break;
        }
        component::WriteToStandardError(kUsage);
        return 2;
    } catch (...) {
        return 1;
    }
}
