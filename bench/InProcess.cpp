#include "bench/InProcess.h"

#include "bench/Stopwatch.h"
#include "exec/RunCmd.h"
#include "log/DebugLog.h"
#include "os/Handle.h"
#include "os/ProcessApi.h"
#include "os/Text.h"
#include "runner/Runner.h"

namespace bench {

namespace {

constexpr DWORD kReadSize = 10000;

class DiscardingLog final : public logging::LogSink {
public:
    void Write(std::wstring_view) override {}
    void WriteWithAnsiTail(std::wstring_view, std::string&) override {}
};

double TimeWithLog(logging::LogSink& log, const std::wstring& commandLine,
                   size_t expectedLength) {
    const Stopwatch watch;
    const os::Bstr output = exec::RunCmd2(os::RealSystem(), log, commandLine, SW_HIDE);
    const double seconds = watch.Seconds();
    return output.size() == expectedLength ? seconds : -1;
}

std::string ReadAll(HANDLE readEnd) {
    std::string bytes;
    for (;;) {
        const size_t used = bytes.size();
        bytes.resize(used + kReadSize);
        DWORD count = 0;
        const BOOL ok = ::ReadFile(readEnd, bytes.data() + used, kReadSize, &count,
                                   /*lpOverlapped=*/nullptr);
        bytes.resize(used + (ok ? count : 0));
        if (!ok) return bytes;
    }
}

std::wstring Decode(const std::string& bytes) {
    if (bytes.empty()) return {};
    const int length = static_cast<int>(bytes.size());
    const int needed = ::MultiByteToWideChar(CP_ACP, /*dwFlags=*/0, bytes.data(), length,
                                             /*lpWideCharStr=*/nullptr, /*cchWideChar=*/0);
    std::wstring text(static_cast<size_t>(needed), L'\0');
    ::MultiByteToWideChar(CP_ACP, /*dwFlags=*/0, bytes.data(), length, text.data(), needed);
    return text;
}

}  // namespace

double TimeRunCmd2(const std::wstring& commandLine, size_t expectedLength) {
    logging::DebugLog log(os::RealSystem());
    return TimeWithLog(log, commandLine, expectedLength);
}

double TimeRunCmd2WithoutLog(const std::wstring& commandLine, size_t expectedLength) {
    DiscardingLog log;
    return TimeWithLog(log, commandLine, expectedLength);
}

double TimeRunner(const std::wstring& commandLine, size_t expectedLength) {
    logging::DebugLog log(os::RealSystem());
    runner::StartOptions options;
    options.commandLine = commandLine;
    const Stopwatch watch;
    try {
        const runner::RunOutcome outcome =
            runner::Run(os::RealProcessApi(), log, options, /*timeoutMilliseconds=*/INFINITE);
        const double seconds = watch.Seconds();
        return outcome.output.size() == expectedLength ? seconds : -1;
    } catch (const runner::RunFailure&) {
        return -1;
    }
}

double TimeBareReader(const std::wstring& commandLine, size_t expectedLength) {
    os::System& system = os::RealSystem();
    const Stopwatch watch;
    SECURITY_ATTRIBUTES pipeAttributes = {};
    pipeAttributes.nLength = sizeof(pipeAttributes);
    pipeAttributes.bInheritHandle = TRUE;
    HANDLE readHandle = nullptr;
    HANDLE writeHandle = nullptr;
    if (!::CreatePipe(&readHandle, &writeHandle, &pipeAttributes, /*nSize=*/0)) return -1;
    os::Handle readEnd(system, readHandle);
    os::Handle writeEnd(system, writeHandle);

    STARTUPINFOA startupInfo = {};
    startupInfo.cb = sizeof(startupInfo);
    startupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    startupInfo.wShowWindow = SW_HIDE;
    startupInfo.hStdOutput = writeEnd.get();
    startupInfo.hStdError = writeEnd.get();
    std::string ansiCommandLine = os::ToAnsi(CP_ACP, commandLine);
    PROCESS_INFORMATION info = {};
    if (!::CreateProcessA(/*lpApplicationName=*/nullptr, ansiCommandLine.data(),
                          /*lpProcessAttributes=*/nullptr, /*lpThreadAttributes=*/nullptr,
                          /*bInheritHandles=*/TRUE, NORMAL_PRIORITY_CLASS,
                          /*lpEnvironment=*/nullptr, /*lpCurrentDirectory=*/nullptr,
                          &startupInfo, &info)) {
        return -1;
    }
    os::Handle process(system, info.hProcess);
    os::Handle thread(system, info.hThread);
    writeEnd.Close();

    const std::wstring text = Decode(ReadAll(readEnd.get()));
    const double seconds = watch.Seconds();
    return text.size() == expectedLength ? seconds : -1;
}

}  // namespace bench
