// Every exception that a method body lets out becomes a status with error information; none
// leaves the COM boundary.

#include "component/ComPtr.h"
#include "component/ErrorReport.h"
#include "os/Bstr.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

namespace {

using component::ComPtr;

struct Reported {
    HRESULT status;
    std::wstring description;  // of the thread's error information; "<none>" when there is none
};

Reported Guarded(const std::function<void()>& body) {
    ::SetErrorInfo(/*dwReserved=*/0, /*perrinfo=*/nullptr);
    Reported reported{component::RunGuarded(body), L"<none>"};
    ComPtr<IErrorInfo> info;
    if (::GetErrorInfo(/*dwReserved=*/0, info.receive()) == S_OK) {
        os::Bstr text;
        info->GetDescription(text.receive());
        reported.description = text.view();
    }
    return reported;
}

struct ThrowCase {
    const char* what;
    std::function<void()> body;
    HRESULT status;
    const wchar_t* description;
};

TEST(RunGuarded, TurnsEveryKindOfExceptionIntoAStatusWithErrorInformation) {
    const HRESULT outOfMemory = static_cast<HRESULT>(0x800A0007);
    const ThrowCase cases[] = {
        {"a run-time error", [] { throw exec::CallFailure::Overflow(); },
         static_cast<HRESULT>(0x800A0006), L"Overflow"},
        {"exhausted memory", [] { throw std::bad_alloc(); }, outOfMemory, L"Out of memory"},
        {"a string past its largest size", [] { std::wstring().resize(std::wstring().max_size() + 1); },
         outOfMemory, L"Out of memory"},
        {"a length error", [] { throw std::length_error("too long"); }, outOfMemory, L"Out of memory"},
        {"any other standard exception", [] { throw std::runtime_error("other"); }, E_UNEXPECTED,
         L"Unexpected failure"},
        {"an exception of no standard type", [] { throw 42; }, E_UNEXPECTED, L"Unexpected failure"},
    };
    for (const ThrowCase& c : cases) {
        const Reported reported = Guarded(c.body);
        EXPECT_EQ(reported.status, c.status) << c.what;
        EXPECT_EQ(reported.description, c.description) << c.what;
    }
}

TEST(RunGuarded, ABodyThatReturnsIsSuccessWithoutErrorInformation) {
    bool ran = false;
    const Reported reported = Guarded([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(reported.status, S_OK);
    EXPECT_EQ(reported.description, L"<none>");
}

TEST(GuardStatus, PassesTheBodysStatusOnAndTurnsExceptionsIntoStatuses) {
    EXPECT_EQ(component::GuardStatus([] { return DISP_E_MEMBERNOTFOUND; }), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(component::GuardStatus([]() -> HRESULT { throw std::bad_alloc(); }),
              static_cast<HRESULT>(0x800A0007));
    EXPECT_EQ(component::GuardStatus([]() -> HRESULT { throw std::logic_error("bug"); }),
              E_UNEXPECTED);
}

}  // namespace
