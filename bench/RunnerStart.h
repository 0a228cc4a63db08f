#pragma once
// The bench clients' Start of one command line, every other argument left out.

#include "component/ComPtr.h"
#include "component/morvaneRunner_h.h"
#include "os/Bstr.h"

#include <string>

namespace bench {

inline component::ComPtr<_RunnerProcess2> StartCommand(_morvaneRunner2& runner,
                                                      const std::wstring& command) {
    const os::Bstr line(command);
    VARIANT commandLine;
    commandLine.vt = VT_BSTR;
    commandLine.bstrVal = line.get();
    VARIANT omitted;
    omitted.vt = VT_ERROR;
    omitted.scode = DISP_E_PARAMNOTFOUND;
    component::ComPtr<_RunnerProcess2> process;
    runner.Start(commandLine, nullptr, nullptr, omitted, omitted, process.receive());
    return process;
}

}  // namespace bench
