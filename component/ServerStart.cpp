#include "component/ServerStart.h"

#include <objbase.h>

#include <utility>

namespace component {

bool ServerStart::Start(const ServedClasses& served) {
    classes_.SizeCallThreads(kCallThreadStack);  // before the first call thread
    // The lifetime's revoke runs from its timer, on this thread's message loop: after this.
    if (!lifetime_.Started([this] { RevokeClasses(); })) return false;
    const DWORD flags = REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED;
    if (FAILED(classes_.Register(served.first, served.firstFactory, flags, firstCookie_))) {
        return false;
    }
    if (FAILED(apartment_.Start(served.runner, served.runnerFactory, served.keepRunnerStubs,
                                classes_)) ||
        FAILED(classes_.Resume())) {
        RevokeClasses();
        apartment_.Stop();
        return false;
    }
    return true;
}

void ServerStart::RevokeClasses() {
    if (firstCookie_ != 0) classes_.Revoke(std::exchange(firstCookie_, 0));
    apartment_.Revoke();
}

}  // namespace component
