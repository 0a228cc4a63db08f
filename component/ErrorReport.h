#pragma once
// How unhandled failures cross the COM boundary: the status 0x800A0000 plus the run-time error
// number, with the description as the call's error information.

#include "exec/CallFailure.h"

#include <windows.h>

#include <new>

namespace component {

HRESULT StatusOf(long errorNumber);

// Sets the thread's error information for the failure and returns its status.
HRESULT ReportFailure(const exec::CallFailure& failure);

// The failure that a failed call of our own interface reported, to be passed on unchanged.
exec::CallFailure FailureOfStatus(HRESULT status);

// Runs one method body; unhandled failures become the status they stand for.
template <typename Body>
HRESULT RunGuarded(Body&& body) {
    try {
        body();
        return S_OK;
    } catch (const exec::CallFailure& failure) {
        return ReportFailure(failure);
    } catch (const std::bad_alloc&) {
        return ReportFailure(exec::CallFailure::OutOfMemory());
    }
}

}  // namespace component
