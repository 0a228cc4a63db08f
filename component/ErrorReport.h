#pragma once
// How unhandled failures cross the COM boundary: the status 0x800A0000 plus the run-time error
// number, with the description as the call's error information. No C++ exception may leave a
// COM entry point: the platform's marshalling frames cannot be unwound, so the process would end.

#include "exec/CallFailure.h"

#include <windows.h>

namespace component {

HRESULT StatusOf(long errorNumber);

// Sets the thread's error information (the failing member's interface, the source and the
// description) and returns the status.
HRESULT SetErrorInformation(HRESULT status, REFIID iid, const wchar_t* source,
                            const wchar_t* description) noexcept;

// Sets the thread's error information for the failure and returns its status.
HRESULT ReportFailure(const exec::CallFailure& failure);

// The failure that a failed call of our own interface reported, to be passed on unchanged.
exec::CallFailure FailureOfStatus(HRESULT status);

// Inside a catch block, for an exception that is none of the project's own failures: memory and
// length errors are error 7, "Out of memory"; anything else is E_UNEXPECTED.
struct ExceptionStatus {
    HRESULT status;
    const wchar_t* description;
};
ExceptionStatus StatusOfCurrentException() noexcept;

// Inside a catch block: the status of the exception being handled, with its error information.
// A CallFailure reports itself; memory and length errors are error 7, "Out of memory"; anything
// else is E_UNEXPECTED. Allocates nothing, so it works when memory is exhausted.
HRESULT ReportCurrentException() noexcept;

// Runs one method body; unhandled failures become the status they stand for.
template <typename Body>
HRESULT RunGuarded(Body&& body) noexcept {
    try {
        body();
        return S_OK;
    } catch (...) {
        return ReportCurrentException();
    }
}

// Runs the body of an entry point that returns its own status; exceptions as in RunGuarded.
template <typename Body>
HRESULT GuardStatus(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return ReportCurrentException();
    }
}

}  // namespace component
