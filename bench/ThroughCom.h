#pragma once
// The registered server called from this process through COM, warm: the object is created and
// called once before anything is timed, so that activation is not counted.

#include "component/ComPtr.h"
#include "component/morvaneCom_h.h"

#include <cstddef>
#include <string>

namespace bench {

class ComApartment {
public:
    ComApartment();
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    ~ComApartment();
    HRESULT status() const { return hr_; }

private:
    HRESULT hr_;
};

// The server's object, created out of process and called once; null when activation failed.
component::ComPtr<_morvaneCom> WarmServer(const std::wstring& probe);

struct ComRun {
    double seconds = -1;  // negative when the call failed or the output was not the expected size
    size_t workingSetBefore = 0;
    size_t largestWorkingSet = 0;  // sampled from outside during the call
    size_t peakWorkingSet = 0;     // the server's high-water mark right after the call
};

class ServerProcess;

// One RunCmd2 call timed from the client's side, with the server's memory around it.
ComRun TimeServerRunCmd2(_morvaneCom& server, const ServerProcess& process,
                         const std::wstring& commandLine, size_t expectedLength);

}  // namespace bench
