// Talking to real fixture programs through the real pipes: input while they run, both streams
// apart, lines rewritten with CR, the environment, events, and large texts both ways at once.

#include "RunnerSupport.h"
#include "os/ProcessApi.h"
#include "runner/Runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>

namespace {

using Entries = std::vector<std::wstring>;
using runner_test::FixturePath;

constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x800A0005);

std::wstring Probe(const std::wstring& arguments, const std::wstring& fixture = L"probe") {
    return L"\"" + FixturePath(fixture) + L"\" " + arguments;
}

template <typename Future>
bool Returns(Future& future) {
    return future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

std::wstring Line(const std::optional<os::Bstr>& line) {
    return line ? std::wstring(line->view()) : L"<none>";
}

struct RealStreams : ::testing::Test {
    os::ProcessApi& system = runner::RealProcessApi();
    runner_test::CollectingLog log;

    runner::StartOptions Options(const std::wstring& commandLine, const std::wstring& encoding = L"ansi") {
        runner::StartOptions options;
        options.commandLine = commandLine;
        options.encoding = runner::ParseEncoding(system, encoding);
        return options;
    }
    std::shared_ptr<runner::Process> Start(runner::StartOptions options, bool input = true) {
        if (input) options.input = runner::StartOptions::Input::Pipe;
        return runner::Process::Start(system, log, L"Start", options);
    }
};

TEST_F(RealStreams, AnEchoWithADelayAnswersEachLineAndEndsWithItsInput) {
    auto process = Start(Options(Probe(L"echo 200 exit 5")));
    process->Write(L"hello\r\n");
    EXPECT_EQ(Line(process->ReadLine(INFINITE)), L"hello");
    process->Write(L"second line\n");
    EXPECT_EQ(Line(process->ReadLine(INFINITE)), L"second line");
    EXPECT_TRUE(process->Running()) << "it waits for more input";
    process->CloseInput();
    EXPECT_EQ(Line(process->ReadLine(INFINITE)), L"");
    EXPECT_TRUE(process->AtEndOfOutput());
    ASSERT_TRUE(process->Wait(INFINITE));
    DWORD code = 0;
    EXPECT_TRUE(process->ExitCode(code));
    EXPECT_EQ(code, 5u);
    process.reset();
    EXPECT_NE(std::find(log.entries.begin(), log.entries.end(), L"[Start] Input closed"),
              log.entries.end());
}

TEST_F(RealStreams, BothStreamsInterleavedOnOnePipeOrApart) {
    std::wstring out, err, merged;
    for (int line = 0; line < 50; ++line) {
        out += L"out " + std::to_wstring(line) + L"\n";
        err += L"err " + std::to_wstring(line) + L"\n";
        merged += L"out " + std::to_wstring(line) + L"\nerr " + std::to_wstring(line) + L"\n";
    }
    runner::StartOptions options = Options(Probe(L"both 50"));
    const runner::RunOutcome together = runner::Run(system, log, options, INFINITE);
    EXPECT_TRUE(together.output.view() == merged);
    EXPECT_EQ(together.errorOutput.view(), L"");
    options.separateErrors = true;
    const runner::RunOutcome apart = runner::Run(system, log, options, INFINITE);
    EXPECT_TRUE(apart.output.view() == out);
    EXPECT_TRUE(apart.errorOutput.view() == err);
    EXPECT_EQ(log.entries.back(), L"[Run] ExitCode=0, TimedOut=False, Terminated=False, Bytes=" +
                                      std::to_wstring(out.size() + err.size()));
}

TEST_F(RealStreams, EventsTellEachStreamsLinesInOrderAndTheExitLast) {
    runner::StartOptions options = Options(Probe(L"waitin both 20 progress 3 0 out tail exit 9"));
    options.separateErrors = true;
    auto process = Start(options);
    auto collector = runner_test::Follow(*process);
    process->Write(L"go\n");  // the program starts writing once the listener is there
    ASSERT_TRUE(collector->Until(L"done"));
    const Entries events = collector->Events();
    Entries outputs, errors;
    for (const std::wstring& event : events) {
        if (event.rfind(L"out ", 0) == 0) outputs.push_back(event.substr(4));
        if (event.rfind(L"err ", 0) == 0) errors.push_back(event.substr(4));
    }
    Entries expectedOut, expectedErr;
    for (int line = 0; line < 20; ++line) {
        expectedOut.push_back(L"out " + std::to_wstring(line));
        expectedErr.push_back(L"err " + std::to_wstring(line));
    }
    for (const wchar_t* step : {L"step 1 of 3", L"step 2 of 3", L"step 3 of 3", L"done", L"tail"}) {
        expectedOut.push_back(step);
    }
    EXPECT_EQ(outputs, expectedOut);
    EXPECT_EQ(errors, expectedErr);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], L"exited 9");
    EXPECT_EQ(events.size(), outputs.size() + errors.size() + 2);
}

TEST_F(RealStreams, AProgressLineRewrittenWithCrComesLineByLine) {
    auto process = Start(Options(Probe(L"progress 4 30")), /*input=*/false);
    for (const wchar_t* line : {L"step 1 of 4", L"step 2 of 4", L"step 3 of 4", L"step 4 of 4", L"done"}) {
        EXPECT_EQ(Line(process->ReadLine(INFINITE)), line);
    }
    EXPECT_EQ(Line(process->ReadLine(INFINITE)), L"");
    EXPECT_TRUE(process->AtEndOfOutput());
}

// "10%" and a CR, then the program waits for input: the line must come while it waits, since
// no LF can come before the input does. The LF it writes next belongs to that CR.
TEST_F(RealStreams, ACrAtTheEndSoFarEndsItsLineWithoutWaitingForAnLf) {
    auto process = Start(Options(Probe(L"hex 3130250d waitin hex 0a3230250d hex 646f6e650a")));
    auto first = std::async(std::launch::async, [&] { return Line(process->ReadLine(INFINITE)); });
    ASSERT_TRUE(Returns(first)) << "ReadLine waited for an LF after the CR";
    EXPECT_EQ(first.get(), L"10%");
    EXPECT_TRUE(process->Running());
    process->Write(L"go\n");
    EXPECT_EQ(Line(process->ReadLine(INFINITE)), L"20%");
    EXPECT_EQ(Line(process->ReadLine(INFINITE)), L"done");
    EXPECT_EQ(Line(process->ReadLine(INFINITE)), L"");
    EXPECT_EQ(process->Output().view(), L"10%\r\n20%\rdone\n");
}

TEST_F(RealStreams, TheEnvironmentReachesTheProgramOverTheServersOwn) {
    ::SetEnvironmentVariableW(L"MORVANE_KEEP", L"kept");
    ::SetEnvironmentVariableW(L"MORVANE_GONE", L"gone");
    ::SetEnvironmentVariableW(L"Morvane_Case", L"old");
    const std::wstring probe =
        Probe(L"env MORVANE_KEEP env MORVANE_GONE env MORVANE_CASE env MORVANE_NEW env SystemRoot");
    runner::StartOptions options = Options(probe, L"utf-8");
    const runner::RunOutcome inherited = runner::Run(system, log, options, INFINITE);
    EXPECT_EQ(std::wstring(inherited.output.view()).substr(0, 70),
              std::wstring(L"MORVANE_KEEP=kept\nMORVANE_GONE=gone\nMORVANE_CASE=old\nMORVANE_NEW unset\n")
                  .substr(0, 70));
    options.environment = {L"MORVANE_NEW=Привет, 日本 = x", L"MORVANE_GONE=", L"MORVANE_CASE=new"};
    log.entries.clear();
    const runner::RunOutcome given = runner::Run(system, log, options, INFINITE);
    const std::wstring text(given.output.view());
    const std::wstring expected =
        L"MORVANE_KEEP=kept\nMORVANE_GONE unset\nMORVANE_CASE=new\nMORVANE_NEW=Привет, 日本 = x\n";
    EXPECT_EQ(text.substr(0, expected.size()), expected);
    EXPECT_EQ(text.find(L"SystemRoot unset"), std::wstring::npos) << "the rest is the server's";
    EXPECT_EQ(log.entries[1], L"[Run] Environment = MORVANE_NEW, MORVANE_GONE, MORVANE_CASE");
    for (const std::wstring& entry : log.entries) {
        EXPECT_EQ(entry.find(L"Привет"), std::wstring::npos);
    }
    ::SetEnvironmentVariableW(L"MORVANE_KEEP", nullptr);
    ::SetEnvironmentVariableW(L"MORVANE_GONE", nullptr);
    ::SetEnvironmentVariableW(L"Morvane_Case", nullptr);
}

// The deadlock case: 16 MiB in and 16 MiB out, through a filter that reads all its input before
// it writes anything (as sort does) and one that writes as it reads (as findstr does). Either
// side alone would fill its 1 MiB pipe long before the other side's end.
TEST_F(RealStreams, SixteenMebibytesThroughAFilterBothWaysNeverDeadlock) {
    std::wstring input;
    input.reserve(16 << 20);
    for (int line = 0; input.size() < (16u << 20) - 64; ++line) {
        input += L"line " + std::to_wstring(line) + L" of the input, padded to a useful length\r\n";
    }
    input.resize(16 << 20, L'.');
    for (const wchar_t* filter : {L"slurp", L"echo 0"}) {
        runner::StartOptions options = Options(Probe(filter));
        options.inputText = input;
        log.entries.clear();
        const auto began = std::chrono::steady_clock::now();
        const runner::RunOutcome outcome = runner::Run(system, log, options, 120000);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        std::printf("16 MiB through \"%ls\" both ways: %.3f s\n", filter, seconds);
        EXPECT_FALSE(outcome.timedOut) << filter;
        ASSERT_EQ(outcome.output.size(), input.size()) << filter;
        EXPECT_TRUE(outcome.output.view() == input) << filter;
        EXPECT_EQ(log.entries.at(1), L"[Run] InputBytes=16777216");
        EXPECT_EQ(log.entries.back(),
                  L"[Run] ExitCode=0, TimedOut=False, Terminated=False, Bytes=16777216");
    }
}

// Three pipes, and the program holds exactly its three ends of them (the GUI fixture: a console
// child's handles are not all its own under Wine).
TEST_F(RealStreams, TheProgramInheritsItsThreePipeEndsAndNothingElse) {
    runner::StartOptions options = Options(Probe(L"pipes", L"probe_gui"));
    options.separateErrors = true;
    options.inputText = L"";
    const runner::RunOutcome outcome = runner::Run(system, log, options, INFINITE);
    const std::wstring report(outcome.output.view());
    ASSERT_EQ(report.rfind(L"pipes ", 0), 0u) << report;
    EXPECT_EQ(std::count(report.begin(), report.end(), L' '), 3) << report;
    EXPECT_EQ(std::count(report.begin(), report.end(), L'='), 1) << report;
}

TEST_F(RealStreams, AnEmptyInputTextIsAnInputThatEndsAtOnce) {
    runner::StartOptions options = Options(Probe(L"stdin"));
    options.inputText = L"";
    EXPECT_EQ(runner::Run(system, log, options, INFINITE).output.view(), L"stdin 0\n");
    options.inputText = L"caf\u00e9";
    EXPECT_EQ(runner::Run(system, log, options, INFINITE).output.view(), L"stdin 4\n");
}

// A write to a program that no longer reads raises the system's error (Windows: ERROR_NO_DATA,
// "The pipe is being closed"), never hangs; after CloseInput it is error 5.
TEST_F(RealStreams, WritesToAProgramThatNoLongerReadsRaiseTheSystemsError) {
    struct Case {
        std::wstring commandLine;
        bool waitForTheEnd;
    } cases[] = {
        {Probe(L"exit 0"), true},
        // Only a program without a console shows it under Wine: a console child's console host
        // keeps its own copy of the input's read end while the program runs.
        {Probe(L"closein out closed hex 0a sleep 60000", L"probe_gui"), false},
    };
    for (const Case& c : cases) {
        auto process = Start(Options(c.commandLine));
        if (c.waitForTheEnd) {
            ASSERT_TRUE(process->Wait(INFINITE));
        } else {
            ASSERT_EQ(Line(process->ReadLine(INFINITE)), L"closed");
        }
        auto writing = std::async(std::launch::async, [&] {
            try {
                for (int piece = 0; piece < 64; ++piece) process->Write(std::wstring(64 * 1024, L'w'));
                return S_OK;
            } catch (const runner::RunFailure& failure) {
                std::printf("a write to a program that no longer reads: 0x%08lX %ls\n",
                            static_cast<unsigned long>(failure.status()), failure.description().c_str());
                EXPECT_FALSE(failure.description().empty());
                return failure.status();
            }
        });
        ASSERT_TRUE(Returns(writing)) << "a write hung";
        const HRESULT status = writing.get();
        EXPECT_TRUE(status == HRESULT_FROM_WIN32(ERROR_NO_DATA) ||
                    status == HRESULT_FROM_WIN32(ERROR_BROKEN_PIPE))
            << std::hex << status;
        process->CloseInput();
        try {
            process->Write(L"x");
            ADD_FAILURE() << "written after CloseInput";
        } catch (const runner::RunFailure& failure) {
            EXPECT_EQ(failure.status(), kInvalidArgument);
        }
    }
}

// The program never reads: the pipe fills, the write blocks its caller only, and CloseInput or
// Terminate from another thread ends it.
TEST_F(RealStreams, CloseInputOrTerminateEndsAWriteBlockedOnAFullPipe) {
    for (const bool terminate : {false, true}) {
        auto process = Start(Options(Probe(L"sleep 60000")));
        std::promise<void> started;
        auto writing = std::async(std::launch::async, [&] {
            started.set_value();
            try {
                process->Write(std::wstring(8 << 20, L'b'));  // far more than the pipe holds
                return S_OK;
            } catch (const runner::RunFailure& failure) {
                return failure.status();
            }
        });
        started.get_future().wait();
        EXPECT_EQ(writing.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
            << "the write did not block";
        EXPECT_TRUE(process->Running());
        EXPECT_EQ(process->Output().view(), L"") << "the object answers while the write blocks";
        auto ending = std::async(std::launch::async, [&] {
            terminate ? process->Terminate() : process->CloseInput();
        });
        ASSERT_TRUE(Returns(ending));
        ASSERT_TRUE(Returns(writing)) << "the write is still blocked";
        const HRESULT status = writing.get();
        std::printf("%s during a blocked write: the write gave 0x%08lX\n",
                    terminate ? "Terminate" : "CloseInput", static_cast<unsigned long>(status));
        EXPECT_TRUE(FAILED(status));
        if (!terminate) {
            EXPECT_EQ(status, kInvalidArgument);
        }
    }
}

TEST_F(RealStreams, CloseInputLetsAProgramThatReadsToTheEndFinish) {
    auto process = Start(Options(Probe(L"stdin")));
    process->Write(L"abc");
    process->Write(L"de");
    EXPECT_FALSE(process->Wait(200)) << "it still waits for the end of its input";
    process->CloseInput();
    ASSERT_TRUE(process->Wait(INFINITE));
    EXPECT_EQ(process->ReadOutput().view(), L"stdin 5\n");
    EXPECT_TRUE(process->AtEndOfOutput());
}

}  // namespace
