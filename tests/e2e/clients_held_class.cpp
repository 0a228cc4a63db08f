// A client that holds the class object, as activation does between its round trips, and creates
// through it at moments around the exit of an idle server. Whatever the moment, creation gives an
// object that serves calls (the exit is cancelled), or fails with CO_E_SERVER_STOPPING or a status
// that says the server is gone; never an object that is disconnected afterwards.
//   clients_held_class.exe [MS...]   the moments, in milliseconds after the last object went
// Verdicts come from results only; which way each moment went is printed as a note.

#include "tests/e2e/clients_support.h"

#include "component/morvaneCom_h.h"

#include <string>
#include <vector>

namespace {

using namespace clients;

constexpr DWORD kServerEndLimit = 30000;  // an idle server quits about 2.5 s after its last object

// What creation may answer once the server has decided to end or has ended.
bool MeansServerGone(HRESULT hr) {
    return hr == CO_E_SERVER_STOPPING || hr == RPC_E_DISCONNECTED || hr == CO_E_OBJNOTCONNECTED ||
           hr == HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) ||
           hr == HRESULT_FROM_WIN32(RPC_S_CALL_FAILED) || hr == RPC_E_SERVER_DIED ||
           hr == RPC_E_SERVER_DIED_DNE;
}

// The server process that serves the object, as the probe reports it ("parent <id>").
HRESULT ServingProcess(_morvaneCom& server, std::wstring& process) {
    Bstr output;
    const HRESULT hr = server.RunCmd2(Bstr(Probe(L"parent")).get(), /*wShowWindow=*/0,
                                      output.receive());
    process.assign(output.view());
    process.erase(process.find_last_not_of(L"\r\n") + 1);
    return SUCCEEDED(hr) && StartsWith(process, L"parent ") ? S_OK : FAILED(hr) ? hr : E_FAIL;
}

HRESULT CreateThrough(IClassFactory& factory, ComPtr<_morvaneCom>& object) {
    return factory.CreateInstance(/*pUnkOuter=*/nullptr, IID__morvaneCom,
                                  reinterpret_cast<void**>(object.receive()));
}

void Round(Checks& checks, DWORD delay) {
    const std::string when = std::to_string(delay) + " ms after the last object went";
    ComPtr<IClassFactory> factory;
    HRESULT hr = ::CoGetClassObject(CLSID_morvaneCom, CLSCTX_LOCAL_SERVER, /*pvReserved=*/nullptr,
                                    IID_IClassFactory, reinterpret_cast<void**>(factory.receive()));
    if (!checks.Status(hr, S_OK, "the class object is obtained (round " + when + ")")) return;
    std::wstring firstProcess;
    {
        ComPtr<_morvaneCom> first;
        hr = CreateThrough(*factory.get(), first);
        if (!checks.Status(hr, S_OK, "the first object is created through it")) return;
        checks.Status(ServingProcess(*first.get(), firstProcess), S_OK, "the first object serves a call");
    }
    ::Sleep(delay);
    ComPtr<_morvaneCom> second;
    hr = CreateThrough(*factory.get(), second);
    if (hr == S_OK) {
        std::wstring secondProcess;
        const HRESULT called = ServingProcess(*second.get(), secondProcess);
        checks.Status(called, S_OK, "an object created " + when + " serves a call");
        Checks::Note("  " + when + ": created and served by " +
                     (secondProcess == firstProcess ? "the same" : "another") + " server process");
    } else {
        checks.Check(MeansServerGone(hr), "creation " + when + " fails only because the server ends (" +
                                              Hex(hr) + ")");
        Checks::Note("  " + when + ": creation answered " + Hex(hr));
    }
    if (delay <= 1000) {
        // Well inside the linger: the server must still take new objects.
        checks.Status(hr, S_OK, "creation " + when + " succeeds (the server lingers)");
    }
    second = ComPtr<_morvaneCom>();
    factory = ComPtr<IClassFactory>();
    checks.Check(WaitForNoServer(kServerEndLimit) >= 0, "the server ends after the round " + when);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    Checks checks;
    checks.Check(WaitForNoServer(kServerEndLimit) >= 0, "no server process runs before the client starts");
    ComApartment apartment;
    // Lingering; just before and after the revoke; revoked; about the quit; past it.
    std::vector<DWORD> delays = {1000, 1950, 2100, 2300, 2450, 2550, 2700};
    if (argc > 1) delays.clear();
    for (int i = 1; i < argc; ++i) delays.push_back(static_cast<DWORD>(_wtoi(argv[i])));
    for (const DWORD delay : delays) Round(checks, delay);
    return checks.Finish();
}
