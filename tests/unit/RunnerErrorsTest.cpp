// How the class morvaneRunner's members report failures: the runner's status with its text as
// error information from Kelvora.morvaneRunner, exhausted memory as error 7, anything else as
// E_UNEXPECTED; never an exception across the COM boundary.
#include "component/runner/RunnerErrors.h"

#include "os/Bstr.h"

#include <gtest/gtest.h>

#include <oleauto.h>

#include <stdexcept>
#include <string>

namespace {

const IID kSomeInterface = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

struct Reported {
    std::wstring description;
    std::wstring source;
    GUID guid = GUID_NULL;
};

Reported TakeErrorInfo() {
    Reported reported;
    IErrorInfo* info = nullptr;
    if (::GetErrorInfo(/*dwReserved=*/0, &info) != S_OK || !info) return reported;
    os::Bstr description;
    os::Bstr source;
    info->GetDescription(description.receive());
    info->GetSource(source.receive());
    info->GetGUID(&reported.guid);
    info->Release();
    reported.description = description.view();
    reported.source = source.view();
    return reported;
}

template <typename Throw>
HRESULT Guarded(Throw&& fail) {
    return component::RunnerGuarded(kSomeInterface, [&] { fail(); });
}

TEST(RunnerErrors, SuccessLeavesNoErrorInformation) {
    ::SetErrorInfo(0, nullptr);
    EXPECT_EQ(component::RunnerGuarded(kSomeInterface, [] {}), S_OK);
    EXPECT_EQ(TakeErrorInfo().description, L"");
}

TEST(RunnerErrors, EachFailureBecomesItsStatusWithErrorInformation) {
    const struct {
        const char* what;
        HRESULT (*call)();
        HRESULT status;
        const wchar_t* description;
    } cases[] = {
        {"a system failure", [] { return Guarded([] {
             throw runner::RunFailure(HRESULT_FROM_WIN32(2), L"File not found."); }); },
         HRESULT_FROM_WIN32(2), L"File not found."},
        {"an invalid argument", [] { return Guarded([] {
             throw runner::RunFailure::InvalidArgument(L"Invalid procedure call or argument: x"); }); },
         static_cast<HRESULT>(0x800A0005), L"Invalid procedure call or argument: x"},
        {"bad_alloc", [] { return Guarded([] { throw std::bad_alloc(); }); },
         static_cast<HRESULT>(0x800A0007), L"Out of memory"},
        {"length_error", [] { return Guarded([] { throw std::length_error("too long"); }); },
         static_cast<HRESULT>(0x800A0007), L"Out of memory"},
        {"any other exception", [] { return Guarded([] { throw std::runtime_error("odd"); }); },
         E_UNEXPECTED, L"Unexpected failure"},
        {"a thrown non-exception", [] { return Guarded([] { throw 42; }); }, E_UNEXPECTED,
         L"Unexpected failure"},
    };
    for (const auto& each : cases) {
        ::SetErrorInfo(0, nullptr);
        EXPECT_EQ(each.call(), each.status) << each.what;
        const Reported reported = TakeErrorInfo();
        EXPECT_EQ(reported.description, each.description) << each.what;
        EXPECT_EQ(reported.source, L"Kelvora.morvaneRunner") << each.what;
        EXPECT_TRUE(::IsEqualGUID(reported.guid, kSomeInterface)) << each.what;
    }
}

}  // namespace
