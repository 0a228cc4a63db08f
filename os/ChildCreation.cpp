#include "os/ChildCreation.h"

#include <mutex>

namespace os {

namespace {

std::mutex& CreationMutex() {
    static std::mutex mutex;
    return mutex;
}

thread_local bool heldHere = false;

}  // namespace

ChildCreationLock::ChildCreationLock() {
    CreationMutex().lock();
    heldHere = true;
}

ChildCreationLock::~ChildCreationLock() {
    heldHere = false;
    CreationMutex().unlock();
}

bool ChildCreationLock::HeldByThisThread() { return heldHere; }

}  // namespace os
