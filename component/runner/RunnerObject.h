#pragma once
// The automation class morvaneRunner: runs command lines hidden, with a timeout, the exit code,
// a choice of encodings and the whole process tree held together (runner/).

#include "component/runner/RunnerClass.h"
#include "component/morvaneRunner_h.h"

namespace component {

class RunnerObject final : public RunnerClass<_morvaneRunner, &IID__morvaneRunner> {
public:
    // The class factory's creation: an object holding one reference, which the caller owns.
    static HRESULT Create(REFIID riid, void** object);

    HRESULT STDMETHODCALLTYPE Run(VARIANT CommandLine, double TimeoutSeconds,
                                  BSTR WorkingDirectory, BSTR Encoding,
                                  _RunResult** result) override;
    HRESULT STDMETHODCALLTYPE Start(VARIANT CommandLine, BSTR WorkingDirectory, BSTR Encoding,
                                    _RunnerProcess** process) override;
    HRESULT STDMETHODCALLTYPE get_EnginePath(BSTR* path) override;
};

}  // namespace component
