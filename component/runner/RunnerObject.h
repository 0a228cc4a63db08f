#pragma once
// The automation class morvaneRunner: runs command lines hidden, with a timeout, the exit code,
// a choice of encodings, input, an environment, a separate error stream and the whole process
// tree held together (runner/). _morvaneRunner3 is its default interface; _morvaneRunner2 and
// _morvaneRunner, as shipped, still serve the clients compiled against them.

#include "component/runner/RunnerClass.h"
#include "component/morvaneRunner_h.h"

#include <atomic>

namespace component {

class RunnerObject final
    : public RunnerClass<_morvaneRunner3, &IID__morvaneRunner3,
                         Shipped<_morvaneRunner2, &IID__morvaneRunner2>,
                         Shipped<_morvaneRunner, &IID__morvaneRunner>> {
public:
    // The class factory's creation: an object holding one reference, which the caller owns.
    static HRESULT Create(REFIID riid, void** object);
    // Keeps one stub of every interface the class's objects (runners, results, processes and
    // their connection points) are called through, on the calling thread's apartment.
    static HRESULT KeepStubs(KeptStubs& kept);

    RunnerObject() = default;
    explicit RunnerObject(ServerHeld held) : RunnerClass(held) {}

    // _morvaneRunner3 (Run and EnginePath serve _morvaneRunner2 too)
    HRESULT STDMETHODCALLTYPE Run(VARIANT CommandLine, double TimeoutSeconds,
                                  BSTR WorkingDirectory, BSTR Encoding, VARIANT InputText,
                                  VARIANT Environment, VARIANT SeparateErrors,
                                  _RunResult2** result) override;
    HRESULT STDMETHODCALLTYPE Start(VARIANT CommandLine, BSTR WorkingDirectory, BSTR Encoding,
                                    VARIANT Environment, VARIANT SeparateErrors,
                                    _RunnerProcess3** process) override;
    HRESULT STDMETHODCALLTYPE get_EnginePath(BSTR* path) override;
    HRESULT STDMETHODCALLTYPE get_TimeoutGraceSeconds(double* seconds) override;
    HRESULT STDMETHODCALLTYPE put_TimeoutGraceSeconds(double seconds) override;

    // _morvaneRunner2, as shipped: Start hands out that interface of the process.
    HRESULT STDMETHODCALLTYPE Start(VARIANT CommandLine, BSTR WorkingDirectory, BSTR Encoding,
                                    VARIANT Environment, VARIANT SeparateErrors,
                                    _RunnerProcess2** process) override;

    // _morvaneRunner, as shipped: the same runs without the later options.
    HRESULT STDMETHODCALLTYPE Run(VARIANT CommandLine, double TimeoutSeconds,
                                  BSTR WorkingDirectory, BSTR Encoding,
                                  _RunResult** result) override;
    HRESULT STDMETHODCALLTYPE Start(VARIANT CommandLine, BSTR WorkingDirectory, BSTR Encoding,
                                    _RunnerProcess** process) override;

    // IDispatch: InputText named for Start is error 5, not an unknown name (Start's input is
    // its process's Write).
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                                            DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags,
                                     DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                                     UINT* argumentError) override;

private:
    // What a timeout of Run waits after it has asked the program to stop; 0: none.
    std::atomic<double> graceSeconds_{0};
};

}  // namespace component
