#pragma once
// How the server becomes reachable, in an order no client can get ahead of.
//
// Both classes are registered REGCLS_MULTIPLEUSE, and the second class's activations run on RPC
// threads of their own: without care, an object could be created and released before the server
// held its own count, the count would then reach zero, and Windows would suspend every class
// object of the process for the rest of its life ("CoReleaseServerProcess"). So the lifetime is
// started first (its own count taken, its window made), then every class is registered
// REGCLS_SUSPENDED, then all are resumed at once with CoResumeClassObjects, as Microsoft's
// "Out-of-Process Server Implementation Helpers" describes for servers with several classes.
//
// The second class's calls each hold an RPC thread for as long as they run (a Wait, a ReadLine):
// hundreds may block at once, and no call waits for another. The RPC runtime makes a thread per
// concurrent call; the limit of concurrent calls is COM's to set when it registers its
// interfaces, and the server has no call of its own that changes it ("RpcServerListen" "will not
// affect auto-listen interfaces", which COM's are). Each such thread would reserve the
// executable's default stack (2 MiB): the server sets a smaller one before any is made
// ("RpcMgmtSetServerStackSize").

#include "component/ClassObjects.h"
#include "component/runner/RunnerApartment.h"
#include "component/ServerLifetime.h"

#include <unknwn.h>

namespace component {

struct ServedClasses {
    const CLSID& first;  // lives in the server's single-threaded apartment
    IClassFactory& firstFactory;
    const CLSID& runner;  // lives in the multithreaded apartment (RunnerApartment)
    IClassFactory& runnerFactory;
    RunnerApartment::KeepStubsFunction keepRunnerStubs;
};

class ServerStart {
public:
    // The stack of each RPC call thread: what COM's stubs and the type library's Invoke need,
    // with room to spare (the calls' work itself is on the heap).
    static constexpr unsigned long kCallThreadStack = 512 * 1024;

    ServerStart(ServerLifetime& lifetime, RunnerApartment& apartment,
                ClassObjects& classes = RealClassObjects())
        : lifetime_(lifetime), apartment_(apartment), classes_(classes) {}
    ServerStart(const ServerStart&) = delete;
    ServerStart& operator=(const ServerStart&) = delete;

    // On the server's thread, before its message loop. False, with nothing left registered,
    // when the server must not serve.
    bool Start(const ServedClasses& served);
    // After the message loop: the apartment ends.
    void Stop() { apartment_.Stop(); }

private:
    void RevokeClasses();

    ServerLifetime& lifetime_;
    RunnerApartment& apartment_;
    ClassObjects& classes_;
    DWORD firstCookie_ = 0;  // the server's thread only
};

}  // namespace component
