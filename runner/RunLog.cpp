#include "runner/RunLog.h"

#include "runner/Environment.h"

#include <cwchar>

namespace runner {

namespace {

std::wstring Head(std::wstring_view method) {
    std::wstring head;
    head.append(L"[").append(method).append(L"] ");
    return head;
}

const wchar_t* TrueFalse(bool value) { return value ? L"True" : L"False"; }

std::wstring ErrorText(const RunFailure& failure) {
    wchar_t code[16];
    std::swprintf(code, 16, L"0x%08lX", static_cast<unsigned long>(failure.status()));
    return L"Error=" + std::wstring(code) + L", " + failure.description();
}

}  // namespace

void LogCommand(logging::LogSink& log, std::wstring_view method, const StartOptions& options) {
    log.Write(Head(method) + L"strCmd = " + options.commandLine);
    if (!options.workingDirectory.empty()) {
        log.Write(Head(method) + L"WorkingDirectory = " + options.workingDirectory);
    }
    if (!options.environment.empty()) {
        log.Write(Head(method) + L"Environment = " + EnvironmentNames(options.environment));
    }
}

void LogInputBytes(logging::LogSink& log, std::wstring_view method, size_t bytes) {
    log.Write(Head(method) + L"InputBytes=" + std::to_wstring(bytes));
}

void LogInputClosed(logging::LogSink& log, std::wstring_view method) {
    log.Write(Head(method) + L"Input closed");
}

void LogInterrupted(logging::LogSink& log, std::wstring_view method) {
    log.Write(Head(method) + L"Interrupted");
}

void LogJobRefusal(logging::LogSink& log, std::wstring_view method, const RunFailure& why) {
    log.Write(Head(method) + L"Job refused: " + ErrorText(why));
}

void LogFailure(logging::LogSink& log, std::wstring_view method, const RunFailure& failure) {
    log.Write(Head(method) + ErrorText(failure));
}

void LogEnd(logging::LogSink& log, const EndEntry& entry) {
    std::wstring message = Head(entry.method);
    // The exit code as a client's Long shows it.
    message.append(L"ExitCode=").append(std::to_wstring(static_cast<long>(entry.exitCode)));
    message.append(L", TimedOut=").append(TrueFalse(entry.timedOut));
    message.append(L", Terminated=").append(TrueFalse(entry.terminated));
    message.append(L", Bytes=").append(std::to_wstring(entry.bytes));
    if (entry.failure) message.append(L", ").append(ErrorText(*entry.failure));
    log.Write(message);
}

}  // namespace runner
