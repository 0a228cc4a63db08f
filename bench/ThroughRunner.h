#pragma once
// The second class, morvaneRunner, called from this process through COM, warm. A run is timed
// as a script uses it: Run, then the result's Output read back, so that the whole output has
// crossed to the client as RunCmd2's result has.

#include "component/ComPtr.h"
#include "component/morvaneRunner_h.h"

#include <string>
#include <string_view>

namespace bench {

// The server's runner object, created out of process and run once; null when that failed.
component::ComPtr<_morvaneRunner> WarmRunner(const std::wstring& probe);

struct RunTiming {
    double seconds = -1;       // Run and Output; negative when a call failed or the text was wrong
    double runSeconds = 0;     // the Run call alone: the program's run, the reading, the decode
    double serverSeconds = 0;  // the result's Seconds: the server's own count of the run
    long exitCode = 0;
    bool timedOut = false;
    long processId = 0;
    HRESULT status = S_OK;  // the first call that failed
};

// One Run with the given timeout (0: none); `expected` is the text the program writes.
RunTiming TimeServerRun(_morvaneRunner& runner, const std::wstring& commandLine,
                        double timeoutSeconds, std::string_view expected);

// Whether `text` is `expected` (plain ASCII) character by character.
bool SameText(std::wstring_view text, std::string_view expected);

}  // namespace bench
