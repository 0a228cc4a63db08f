#pragma once
// How the runner's failures cross the COM boundary: their status as the HRESULT, their
// description as the call's error information, from the source "Kelvora.morvaneRunner".

#include "runner/Runner.h"

#include <windows.h>
#include <oaidl.h>

namespace component {

// Sets the thread's error information for the failure of a member of `iid`; returns its status.
HRESULT ReportRunFailure(const runner::RunFailure& failure, REFIID iid);

// For a failure found by Invoke itself, before any member runs: the failure in the EXCEPINFO
// (when the caller gave one) and DISP_E_EXCEPTION, as a member's failure reaches a script.
HRESULT ReportRunFailureAsException(const runner::RunFailure& failure, EXCEPINFO* exception);

// Inside a catch block, for any other exception: as the first class reports it, from this
// class's source and interface.
HRESULT ReportRunException(REFIID iid) noexcept;

// Runs one member's body; every exception becomes a status with error information: the
// runner's failures as they are, exhausted memory as error 7, anything else E_UNEXPECTED.
template <typename Body>
HRESULT RunnerGuarded(REFIID iid, Body&& body) {
    try {
        body();
        return S_OK;
    } catch (const runner::RunFailure& failure) {
        return ReportRunFailure(failure, iid);
    } catch (...) {
        return ReportRunException(iid);
    }
}

}  // namespace component
