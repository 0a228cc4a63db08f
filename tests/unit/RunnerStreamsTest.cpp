// Talking to a running program, against the fake os layer: its input, a separate error
// stream, its environment, the pull reads and their lines, and the listener's events.

#include "FakeProcessApi.h"
#include "RunnerSupport.h"
#include "runner/Runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {

using Entries = std::vector<std::wstring>;
using Kind = runner::Encoding::Kind;

constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x800A0005);

// A call that must come back: a generous bound on an outcome, never a measure of time.
template <typename Future>
bool Returns(Future& future) {
    return future.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

std::string Narrow(std::wstring_view text) { return std::string(text.begin(), text.end()); }

struct RunnerStreams : ::testing::Test {
    fake::FakeProcessApi system;
    runner_test::CollectingLog log;

    static runner::StartOptions Options(bool separateErrors = false, bool inputPipe = false,
                                        UINT codePage = 1252) {
        runner::StartOptions options;
        options.commandLine = L"prog.exe";
        options.encoding = runner::Encoding{Kind::CodePage, codePage};
        options.separateErrors = separateErrors;
        options.input = inputPipe ? runner::StartOptions::Input::Pipe
                                  : runner::StartOptions::Input::Nul;
        return options;
    }
    std::shared_ptr<runner::Process> Start(const runner::StartOptions& options = Options()) {
        return runner::Process::Start(system, log, L"Start", options);
    }
    void End(DWORD exitCode = 0) {
        system.CloseOutput();
        system.Exit(exitCode);
    }
    void UntilReceived(runner::Process& process, unsigned long long bytes) {
        for (int tries = 0; tries < 2000 && process.ByteCount() < bytes; ++tries) ::Sleep(5);
        ASSERT_EQ(process.ByteCount(), bytes);
    }
    void ExpectNothingLeft() { runner_test::ExpectNothingLeft(system); }
    size_t IndexOf(const std::string& call) { return runner_test::IndexOf(system, call); }
};

std::wstring Line(const std::optional<os::Bstr>& line) {
    return line ? std::wstring(line->view()) : L"<none>";
}

TEST_F(RunnerStreams, EachStreamOnAPipeOfItsOwnInheritingExactlyTheProgramsEnds) {
    auto process = Start(Options(/*separateErrors=*/true, /*inputPipe=*/true));
    const STARTUPINFOW& startup = system.startup;
    EXPECT_EQ(system.StreamOf(startup.hStdOutput), fake::Stream::Output);
    EXPECT_EQ(system.StreamOf(startup.hStdError), fake::Stream::Errors);
    EXPECT_EQ(system.StreamOf(startup.hStdInput), fake::Stream::Input);
    EXPECT_EQ(system.handleList,
              (std::vector<HANDLE>{startup.hStdOutput, startup.hStdError, startup.hStdInput}));
    // Only the program's ends were made inheritable; the server's ends never are.
    EXPECT_EQ(system.madeInheritable,
              (std::set<HANDLE>{startup.hStdOutput, startup.hStdError, startup.hStdInput}));
    EXPECT_EQ(system.Count("inheritable pipe"), 0u);
    EXPECT_EQ(system.Count("OpenNul"), 0u);
    // Both output streams are read through the completion port: no thread of their own.
    EXPECT_EQ(system.Count("TieToPort"), 2u);
    EXPECT_EQ(system.Count("CreateThread"), system.processors);  // the pool's, once
    for (const std::string end : {"Close write", "Close error write", "Close input read"}) {
        EXPECT_LT(IndexOf(end), IndexOf("Resume")) << end;
    }
    EXPECT_TRUE(process->SeparateErrors());
    process.reset();
    ExpectNothingLeft();
    EXPECT_EQ(log.entries, (Entries{L"[Start] strCmd = prog.exe", L"[Start] Input closed",
                                    L"[Start] ExitCode=1, TimedOut=False, Terminated=True, Bytes=0"}));
}

TEST_F(RunnerStreams, TheEnvironmentIsABlockOfItsOwnAndOnlyItsNamesAreLogged) {
    system.serverEnvironment = {L"=C:=C:\\srv", L"Path=C:\\Windows", L"SECRET=old"};
    runner::StartOptions options = Options();
    options.environment = {L"SECRET=hunter2", L"path=", L"NEW=1"};
    auto process = Start(options);
    EXPECT_TRUE(system.environmentGiven);
    EXPECT_EQ(system.creationFlags.at(0) & CREATE_UNICODE_ENVIRONMENT,
              static_cast<DWORD>(CREATE_UNICODE_ENVIRONMENT));
    EXPECT_EQ(system.environment, (Entries{L"=C:=C:\\srv", L"NEW=1", L"SECRET=hunter2"}));
    EXPECT_EQ(log.entries, (Entries{L"[Start] strCmd = prog.exe",
                                    L"[Start] Environment = SECRET, path, NEW"}));
    process.reset();
    ExpectNothingLeft();
    for (const std::wstring& entry : log.entries) {
        EXPECT_EQ(entry.find(L"hunter2"), std::wstring::npos) << Narrow(entry);
    }

    fake::FakeProcessApi plain;  // without entries: the server's own, as before
    runner::Process::Start(plain, log, L"Start", Options()).reset();
    EXPECT_FALSE(plain.environmentGiven);
    EXPECT_EQ(plain.creationFlags.at(0) & CREATE_UNICODE_ENVIRONMENT, 0u);
}

TEST_F(RunnerStreams, AMalformedEnvironmentIsError5WithNothingStarted) {
    runner::StartOptions options = Options();
    options.environment = {L"GOOD=1", L"=bad"};
    try {
        runner::Run(system, log, options, INFINITE);
        ADD_FAILURE() << "started";
    } catch (const runner::RunFailure& failure) {
        EXPECT_EQ(failure.status(), kInvalidArgument);
        EXPECT_NE(failure.description().find(L"element 1"), std::wstring::npos);
        EXPECT_EQ(log.entries, (Entries{L"[Run] strCmd = prog.exe", L"[Run] Environment = GOOD",
                                        L"[Run] Error=0x800A0005, " + failure.description()}));
    }
    EXPECT_EQ(system.Count("CreateJob"), 0u);
    EXPECT_EQ(system.Count("CreateProcess"), 0u);
    ExpectNothingLeft();
}

// One place for ReadOutput and ReadLine: never the same text twice, nothing lost.
TEST_F(RunnerStreams, ReadOutputAndReadLineShareTheirPlace) {
    auto process = Start();
    system.Write("one\r\ntwo\nthr");
    UntilReceived(*process, 12);
    EXPECT_EQ(Line(process->ReadLine(INFINITE)), L"one");
    EXPECT_EQ(process->ReadOutput().view(), L"two\nthr");
    EXPECT_EQ(process->ReadOutput().view(), L"");  // nothing new
    system.Write("ee\nfour\r");
    // The CR is the last character so far: its line comes without waiting for a possible LF.
    EXPECT_EQ(Line(process->ReadLine(INFINITE)), L"ee");
    EXPECT_EQ(Line(process->ReadLine(INFINITE)), L"four");
    system.Write("\nfive\n");  // that LF belongs to the CR already taken
    EXPECT_EQ(Line(process->ReadLine(INFINITE)), L"five");
    system.Write("six\r");
    UntilReceived(*process, 30);
    EXPECT_EQ(process->ReadOutput().view(), L"six\r");
    EXPECT_FALSE(process->AtEndOfOutput());
    EXPECT_EQ(process->Output().view(), L"one\r\ntwo\nthree\nfour\r\nfive\nsix\r");  // all of it
    End();
    EXPECT_EQ(Line(process->ReadLine(INFINITE)), L"");
    EXPECT_TRUE(process->AtEndOfOutput());
    process.reset();
    ExpectNothingLeft();
}

TEST_F(RunnerStreams, ReadLineWaitsForAWholeLineAndGivesTheLastPartialOneAtTheEnd) {
    auto process = Start();
    EXPECT_EQ(process->ReadLine(0), std::nullopt);
    system.Write("part");
    UntilReceived(*process, 4);
    EXPECT_EQ(process->ReadLine(50), std::nullopt) << "no line end yet";
    auto waiting = std::async(std::launch::async, [&] { return Line(process->ReadLine(INFINITE)); });
    system.Write("ial\nrest");
    ASSERT_TRUE(Returns(waiting));
    EXPECT_EQ(waiting.get(), L"partial");
    EXPECT_FALSE(process->AtEndOfOutput());
    End();
    EXPECT_EQ(Line(process->ReadLine(INFINITE)), L"rest");
    for (int again = 0; again < 2; ++again) {
        EXPECT_EQ(Line(process->ReadLine(INFINITE)), L"") << "at the end, for ever";
        EXPECT_TRUE(process->AtEndOfOutput());
    }
    process.reset();
    ExpectNothingLeft();
}

// A character cut between two reads of the pipe waits for its rest.
TEST_F(RunnerStreams, PullReadsHandOutWholeCharactersOnly) {
    struct Case {
        UINT codePage;
        std::string first;
        std::string second;
        std::wstring firstText;
        std::wstring secondText;
    } cases[] = {
        {CP_UTF8, "caf\xc3", "\xa9!", L"caf", L"\u00e9!"},
        {CP_UTF8, "\xe2\x82", "\xac", L"", L"\u20ac"},
        {932, "A\x82", "\xa0", L"A", L"\u3042"},
    };
    for (const Case& c : cases) {
        fake::FakeProcessApi pieceSystem;
        auto process = runner::Process::Start(pieceSystem, log, L"Start",
                                              Options(false, false, c.codePage));
        pieceSystem.Write(c.first);
        UntilReceived(*process, c.first.size());
        EXPECT_EQ(process->ReadOutput().view(), c.firstText) << c.codePage;
        pieceSystem.Write(c.second);
        UntilReceived(*process, c.first.size() + c.second.size());
        EXPECT_EQ(process->ReadOutput().view(), c.secondText) << c.codePage;
    }
}

TEST_F(RunnerStreams, SeparateErrorsHaveTheirOwnTextAndPullReads) {
    auto process = Start(Options(/*separateErrors=*/true));
    system.Write("out 1\n");
    system.WriteError("err 1\n");
    system.Write("out 2\n");
    UntilReceived(*process, 18);
    EXPECT_EQ(process->ReadErrorOutput().view(), L"err 1\n");
    EXPECT_EQ(process->ReadErrorOutput().view(), L"");
    EXPECT_EQ(Line(process->ReadLine(INFINITE)), L"out 1");
    End(2);
    ASSERT_TRUE(process->Wait(INFINITE));
    EXPECT_EQ(process->Output().view(), L"out 1\nout 2\n");
    EXPECT_EQ(process->ErrorOutput().view(), L"err 1\n");
    process.reset();
    EXPECT_EQ(log.entries.back(), L"[Start] ExitCode=2, TimedOut=False, Terminated=False, Bytes=18");

    fake::FakeProcessApi mergedSystem;
    auto merged = runner::Process::Start(mergedSystem, log, L"Start", Options());
    mergedSystem.Write("o");
    mergedSystem.WriteError("e");
    UntilReceived(*merged, 2);
    EXPECT_FALSE(merged->SeparateErrors());
    EXPECT_EQ(merged->Output().view(), L"oe");
    EXPECT_EQ(merged->ErrorOutput().view(), L"");
    try {
        merged->ReadErrorOutput();
        ADD_FAILURE() << "read a merged error stream";
    } catch (const runner::RunFailure& failure) {
        EXPECT_EQ(failure.status(), kInvalidArgument);
    }
}

TEST_F(RunnerStreams, RunGivesBothStreamsApart) {
    system.Write("to output");
    system.WriteError("to errors");  // before the start: the errors' own channel
    system.CloseOutput();
    system.Exit(0);
    const runner::RunOutcome outcome =
        runner::Run(system, log, Options(/*separateErrors=*/true), INFINITE);
    EXPECT_EQ(outcome.output.view(), L"to output");
    EXPECT_EQ(outcome.errorOutput.view(), L"to errors");
    ExpectNothingLeft();
}

TEST_F(RunnerStreams, WriteEncodesInTheProcesssEncoding) {
    struct Case {
        runner::Encoding encoding;
        std::wstring text;
        std::string bytes;
    } cases[] = {
        {{Kind::CodePage, 1252}, L"caf\u00e9\r\n", "caf\xe9\r\n"},
        {{Kind::CodePage, CP_UTF8}, L"caf\u00e9 \u20ac", "caf\xc3\xa9 \xe2\x82\xac"},
        {{Kind::CodePage, 932}, L"\u3042A", "\x82\xa0" "A"},
        {{Kind::Utf16LittleEndian, 1200}, L"A\u20ac", std::string("A\0\xac\x20", 4)},
    };
    for (const Case& c : cases) {
        fake::FakeProcessApi writeSystem;
        runner::StartOptions options = Options(false, /*inputPipe=*/true);
        options.encoding = c.encoding;
        auto process = runner::Process::Start(writeSystem, log, L"Start", options);
        process->Write(c.text);
        process->Write(L"");
        EXPECT_EQ(writeSystem.AwaitInput(c.bytes.size()), c.bytes) << c.encoding.codePage;
    }
}

TEST_F(RunnerStreams, WriteAfterCloseInputOrWithoutAPipeIsError5AndAnEndedReaderTheSystemsError) {
    auto process = Start(Options(false, /*inputPipe=*/true));
    process->Write(L"x");
    process->CloseInput();
    process->CloseInput();  // nothing more
    EXPECT_TRUE(system.InputClosedByServer());
    EXPECT_EQ(std::count(log.entries.begin(), log.entries.end(), L"[Start] Input closed"), 1);
    const auto expectClosed = [](runner::Process& p, const char* when) {
        try {
            p.Write(L"more");
            ADD_FAILURE() << when << ": written";
        } catch (const runner::RunFailure& failure) {
            EXPECT_EQ(failure.status(), kInvalidArgument) << when;
            EXPECT_NE(failure.description().find(L"input is closed"), std::wstring::npos) << when;
        }
    };
    expectClosed(*process, "after CloseInput");
    End();
    expectClosed(*process, "after the end");

    fake::FakeProcessApi nulSystem;
    auto nul = runner::Process::Start(nulSystem, log, L"Start", Options());
    expectClosed(*nul, "without a pipe");

    fake::FakeProcessApi endedSystem;
    auto ended = runner::Process::Start(endedSystem, log, L"Start", Options(false, true));
    endedSystem.StopReadingInput();  // the program closed its input
    try {
        ended->Write(L"late");
        ADD_FAILURE() << "written to a program that no longer reads";
    } catch (const runner::RunFailure& failure) {
        EXPECT_EQ(failure.status(), HRESULT_FROM_WIN32(ERROR_NO_DATA));
        EXPECT_EQ(failure.description(), endedSystem.MessageText(ERROR_NO_DATA));
    }
}

// A write blocked on a full pipe holds no lock that others need, and CloseInput, Terminate and
// the release cancel it.
TEST_F(RunnerStreams, CloseInputOrTerminateWhileAWriteBlocksReturnsAndEndsTheWrite) {
    for (const std::string how : {"CloseInput", "Terminate"}) {
        fake::FakeProcessApi blockSystem;
        blockSystem.inputRoom = 4;
        auto process = runner::Process::Start(blockSystem, log, L"Start", Options(false, true));
        auto writing = std::async(std::launch::async, [&] {
            try {
                process->Write(L"0123456789");
                return S_OK;
            } catch (const runner::RunFailure& failure) {
                return failure.status();
            }
        });
        EXPECT_EQ(blockSystem.AwaitInput(4), "0123");
        ASSERT_FALSE(writing.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready);
        blockSystem.Write("still read");
        auto reading = std::async(std::launch::async, [&] { return process->Output(); });
        ASSERT_TRUE(Returns(reading)) << how << ": Output waited for the blocked write";
        auto closing = std::async(std::launch::async, [&] {
            how == "CloseInput" ? process->CloseInput() : process->Terminate();
        });
        ASSERT_TRUE(Returns(closing)) << how << " hung on the blocked write";
        ASSERT_TRUE(Returns(writing)) << how << " left the write blocked";
        const HRESULT status = writing.get();
        if (how == "CloseInput") {
            EXPECT_EQ(status, kInvalidArgument);
            EXPECT_GE(blockSystem.Count("CancelWrite"), 1u);
        } else {
            // The ended program's pipe or the cancel, whichever came first.
            EXPECT_TRUE(status == kInvalidArgument || status == HRESULT_FROM_WIN32(ERROR_NO_DATA))
                << std::hex << status;
        }
        process.reset();
        EXPECT_TRUE(blockSystem.OpenFakeHandles().empty()) << how;
    }
}

// The sort-like program the deadlock case is about: it reads all its input before it writes,
// through pipes far smaller than either side's text.
TEST_F(RunnerStreams, RunWritesItsInputWhileItReadsAndThenClosesIt) {
    system.inputRoom = 64;
    std::string input;
    for (int line = 0; input.size() < 256 * 1024; ++line) input += "line " + std::to_string(line) + "\n";
    auto program = std::async(std::launch::async, [&] {
        std::string all;
        while (!system.InputClosedByServer() || !system.Input().empty()) {
            system.AwaitInput(1);
            all += system.TakeInput();
        }
        for (size_t at = 0; at < all.size(); at += 1000) system.Write(all.substr(at, 1000));
        system.CloseOutput();
        system.Exit(0);
    });
    runner::StartOptions options = Options();
    options.inputText = std::wstring(input.begin(), input.end());
    const runner::RunOutcome outcome = runner::Run(system, log, options, INFINITE);
    ASSERT_TRUE(Returns(program));
    EXPECT_EQ(outcome.output.size(), input.size());
    EXPECT_TRUE(outcome.output.view() == std::wstring(input.begin(), input.end()));
    EXPECT_EQ(log.entries, (Entries{L"[Run] strCmd = prog.exe",
                                    L"[Run] InputBytes=" + std::to_wstring(input.size()),
                                    L"[Run] ExitCode=0, TimedOut=False, Terminated=False, Bytes=" +
                                        std::to_wstring(input.size())}));
    ExpectNothingLeft();
}

TEST_F(RunnerStreams, ATimeoutEndsARunWhoseProgramNeverReadsItsInput) {
    system.inputRoom = 16;
    runner::StartOptions options = Options();
    options.inputText = std::wstring(100000, L'i');
    const runner::RunOutcome outcome = runner::Run(system, log, options, 100);
    EXPECT_TRUE(outcome.timedOut);
    EXPECT_EQ(system.Input(), std::string(16, 'i'));
    ExpectNothingLeft();
}

TEST_F(RunnerStreams, AnEmptyInputTextEndsTheInputAtOnce) {
    runner::StartOptions options = Options();
    options.inputText = std::wstring();
    auto process = runner::Process::Start(system, log, L"Run", options);
    system.AwaitInput(1);  // returns once the server has closed its end
    EXPECT_TRUE(system.InputClosedByServer());
    EXPECT_EQ(system.Input(), "");
    EXPECT_EQ(log.entries.back(), L"[Run] InputBytes=0");
}

using runner_test::EventLog;
using runner_test::Follow;

// Each stream's lines in order, the last partial line at its end, then the exit, then nothing.
TEST_F(RunnerStreams, EventsComeInEachStreamsOrderWithExitedLast) {
    auto process = Start(Options(/*separateErrors=*/true));
    auto recorder = Follow(*process);
    system.Write("o1\no2\r\n");
    system.WriteError("e1\r");
    system.Write("20%\r40%\rlast");  // rewritten, then a last line without a line end
    system.CloseOutput();
    system.Exit(7);
    ASSERT_TRUE(recorder->Until(L"done"));
    Entries events = recorder->Events();
    EXPECT_EQ(events[events.size() - 2], L"exited 7");
    Entries outputs;
    std::copy_if(events.begin(), events.end(), std::back_inserter(outputs),
                 [](const std::wstring& e) { return e.rfind(L"out ", 0) == 0 || e.rfind(L"err ", 0) == 0; });
    std::stable_partition(outputs.begin(), outputs.end(),
                          [](const std::wstring& e) { return e.rfind(L"out ", 0) == 0; });
    EXPECT_EQ(outputs, (Entries{L"out o1", L"out o2", L"out 20%", L"out 40%", L"out last", L"err e1"}));
    EXPECT_EQ(events.size(), outputs.size() + 2);
    // The pull reads saw it all too.
    EXPECT_EQ(Line(process->ReadLine(INFINITE)), L"o1");
    process.reset();
    ExpectNothingLeft();
}

// A reader starts at the program's first line, whenever it comes: before its first byte, in the
// middle of a line split across reads (and after a CR whose LF comes in the next read), or after
// the end; each reader holds its own place, and the pull reads theirs.
TEST_F(RunnerStreams, EveryReaderHearsEveryLineFromTheFirst) {
    auto process = Start(Options(/*separateErrors=*/true));
    auto listeners = std::make_shared<runner_test::Listeners>();
    process->Listen(listeners);
    auto first = listeners->Add(*process);
    system.Write("old 1\nold 2\r");
    UntilReceived(*process, 12);
    system.WriteError("err 1\n");
    system.Write("\npart");
    UntilReceived(*process, 23);
    ASSERT_TRUE(first->Until(L"out old 2"));
    auto second = listeners->Add(*process);
    system.Write("ial\nnew\n");
    system.WriteError("err 2\n");
    End();
    ASSERT_TRUE(process->Wait(INFINITE));
    auto late = listeners->Add(*process);
    for (EventLog* recorder : {first.get(), second.get(), late.get()}) {
        ASSERT_TRUE(recorder->Until(L"done")) << testing::PrintToString(recorder->Events());
        Entries events = recorder->Events();
        Entries outputs, errors;
        for (const std::wstring& event : events) {
            (event.rfind(L"err ", 0) == 0 ? errors : outputs).push_back(event);
        }
        EXPECT_EQ(outputs, (Entries{L"out old 1", L"out old 2", L"out partial", L"out new",
                                    L"exited 0", L"done"}));
        EXPECT_EQ(errors, (Entries{L"err err 1", L"err err 2"}));
    }
    EXPECT_EQ(Line(process->ReadLine(INFINITE)), L"old 1") << "still there for the pull reads";
}

// A reader that is behind holds a place, not a copy: the reader goes on taking the output, and
// the held reader then takes every line from the collected output.
TEST_F(RunnerStreams, ASlowListenerNeverSlowsTheReader) {
    auto process = Start();
    auto recorder = std::make_shared<EventLog>(process->ReadEvents());
    recorder->HoldLines();
    process->Listen(recorder);
    system.Write("first\n");
    ASSERT_TRUE(recorder->UntilHolding());
    std::string lines;
    for (int line = 0; lines.size() < 4 * 1024 * 1024; ++line) {
        lines += std::to_string(line) + std::string(1000, '.') + "\n";
    }
    system.Write(lines);
    End(0);
    // The listener still holds its first line: the program's output has all been read.
    auto waited = std::async(std::launch::async, [&] { return process->Wait(INFINITE); });
    ASSERT_TRUE(Returns(waited)) << "the reader waited for the listener";
    EXPECT_TRUE(waited.get());
    EXPECT_EQ(process->ByteCount(), 6 + lines.size());
    recorder->Let();
    ASSERT_TRUE(recorder->Until(L"done"));
    const Entries events = recorder->Events();
    EXPECT_EQ(events.size(), 1 + static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n')) + 2);
    EXPECT_EQ(events[0], L"out first");
    EXPECT_EQ(events[1], L"out 0" + std::wstring(1000, L'.'));
    EXPECT_EQ(events[events.size() - 2], L"exited 0");
}

// The streams may end before the program does: Exited waits for the exit, which the system's
// wait tells, with no thread of the runner's waiting for it. A reader at rest costs no thread.
TEST_F(RunnerStreams, ExitedWaitsForTheProgramsExitWithoutAThreadOfItsOwn) {
    auto process = Start();
    const size_t threads = system.Count("CreateThread");
    auto recorder = Follow(*process);
    EXPECT_EQ(system.RegisteredWaits(), 1u);
    system.Write("line\n");
    system.CloseOutput();
    ASSERT_TRUE(recorder->Until(L"out line"));
    const size_t news = recorder->News();
    EXPECT_EQ(system.Count("CreateThread"), threads) << "a thread for the events";
    EXPECT_EQ(recorder->Events(), (Entries{L"out line"}));
    system.Exit(5);
    ASSERT_TRUE(recorder->Until(L"done"));
    EXPECT_GT(recorder->News(), news);
    EXPECT_EQ(recorder->Events(), (Entries{L"out line", L"exited 5", L"done"}));
    process.reset();
    EXPECT_EQ(system.RegisteredWaits(), 0u);
}

// An exit that cannot be watched fails the listening with the system's code, and leaves it as it
// was: the next listener is told.
TEST_F(RunnerStreams, AListeningThatCannotWatchTheExitFailsAndTheNextOneWorks) {
    auto process = Start();
    system.failing = "RegisterWait";
    system.failError = ERROR_NOT_ENOUGH_MEMORY;
    auto refused = std::make_shared<EventLog>(process->ReadEvents());
    try {
        process->Listen(refused);
        ADD_FAILURE() << "listened";
    } catch (const runner::RunFailure& failure) {
        EXPECT_EQ(failure.status(), HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
    }
    system.failing.clear();
    auto recorder = Follow(*process);
    system.Write("a\n");
    End(2);
    ASSERT_TRUE(recorder->Until(L"done"));
    EXPECT_EQ(recorder->Events(), (Entries{L"out a", L"exited 2", L"done"}));
}

// After its owner let it go, a reader is done at once, without Exited, and nothing is told.
TEST_F(RunnerStreams, AReleaseEndsTheEvents) {
    fake::FakeProcessApi runningSystem;
    auto running = runner::Process::Start(runningSystem, log, L"Start", Options());
    auto listener = Follow(*running);
    runningSystem.Write("x\n");
    ASSERT_TRUE(listener->Until(L"out x"));
    running.reset();  // its owner let it go: no Exited
    listener->EventsArrived();
    ASSERT_TRUE(listener->Until(L"done"));
    EXPECT_EQ(listener->Events(), (Entries{L"out x", L"done"}));
    EXPECT_TRUE(runningSystem.OpenFakeHandles().empty());
}

}  // namespace
