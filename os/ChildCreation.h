#pragma once
// One lock around the creation of every child the server starts, whichever class starts it.
//
// A child inherits the error mode of the whole process at its creation ("GetErrorMode"), and
// SetErrorMode changes it for every thread at once ("SetErrorMode": a multithreaded program must
// not have its threads set different modes). The second class raises the mode only around its
// own creations (runner/Launch.cpp). Holding this lock for the raise, the creation and the
// restore, and for every other creation, keeps a child of the first class from starting inside
// that window with the raised mode, and two launches from restoring each other's modes wrongly.
// The second class also holds it while its program's pipe ends are inheritable (from their making
// until the server's copies are closed): the first class's children are created with
// bInheritHandles and no handle list, and would inherit them.

namespace os {

class ChildCreationLock {
public:
    ChildCreationLock();  // waits while another thread creates a child
    ~ChildCreationLock();
    ChildCreationLock(const ChildCreationLock&) = delete;
    ChildCreationLock& operator=(const ChildCreationLock&) = delete;

    // For the fakes and the tests: whether the calling thread holds it now.
    static bool HeldByThisThread();
};

}  // namespace os
