#pragma once
// One stub of each interface the server's objects are called through, held by the server for its
// whole life.
//
// Wine's COM registers an interface with its RPC runtime while any stub of that interface exists
// in the process, and unregisters it when the last one goes, waiting there for the calls on that
// interface to finish while it holds the lock that every marshal takes. Its RPC runtime can miss
// the end of a call that has just sent its reply at that moment, and the wait then never ends:
// every later call that hands out an object blocks on that lock, and the server stops answering
// (seen when a client releases the last result or process object right after its last call on
// it returned, while other clients call). With one stub of each interface kept from the start,
// marshalled table-strong ("CoMarshalInterface", "MSHLFLAGS": the data stays valid, and the stub
// alive, until CoReleaseMarshalData), the last stub never goes while the server serves. Windows'
// COM is another implementation: nothing documented changes there with the kept stubs, which
// cost a little memory.
//
// The marshalled data never leaves the server, so no client can reach a kept object; the kept
// objects are made not to count toward the server's lifetime.

#include "component/ComPtr.h"

#include <objidl.h>

#include <initializer_list>
#include <vector>

namespace component {

// Makes an object the server holds for itself (a kept one): it does not count toward the
// server's lifetime, or the server would never end.
struct ServerHeld {};

class KeptStubs {
public:
    KeptStubs() = default;
    // Releases the marshalled data, in the apartment that kept it (it must still be there).
    ~KeptStubs();
    KeptStubs(const KeptStubs&) = delete;
    KeptStubs& operator=(const KeptStubs&) = delete;

    // Marshals `object` table-strong once for each of `interfaces`, from the calling thread's
    // apartment. Returns the first failure; what was kept before it stays kept.
    HRESULT Keep(IUnknown& object, std::initializer_list<const IID*> interfaces);

private:
    std::vector<ComPtr<IStream>> marshalled_;
};

}  // namespace component
