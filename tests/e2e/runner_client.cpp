// The class morvaneRunner from C++, one table of cases run through either way a client binds:
//   runner_client.exe early          the vtables of _morvaneRunner, _RunResult, _RunnerProcess
//   runner_client.exe late           IDispatch by name, optional arguments named or left out
//   runner_client.exe second-client  another client's calls are served during a long Run
//   runner_client.exe server-end     killing the server ends the trees it started
//   runner_client.exe lifetime       the objects it hands out keep the server alive
//   runner_client.exe long-run MS    (helper of second-client) one Run of MS milliseconds
// Built as a 32-bit and as a 64-bit program. Text outside code page 1252 is checked here.

#include "tests/e2e/clients_support.h"

#include "component/morvaneRunner_h.h"

#include <oleauto.h>

#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace clients;

constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x800A0005);
constexpr wchar_t kSource[] = L"Kelvora.morvaneRunner";
constexpr DWORD kTreeEndMs = 10000;

// ---- what a call gave back ----------------------------------------------------------------------

struct Failure {
    HRESULT status = S_OK;
    std::wstring description;  // empty where the platform does not carry it (see EarlyBinding)
    std::wstring source;
};

struct Options {
    std::optional<double> timeout;
    std::optional<std::wstring> directory;
    std::optional<std::wstring> encoding;
};

struct RunOutcome {
    Failure failure;
    std::wstring output;
    long exitCode = -12345;
    bool timedOut = false;
    long processId = 0;
    double seconds = -1;
};

class StartedProcess {
public:
    virtual ~StartedProcess() = default;
    virtual long ProcessId() = 0;
    virtual bool Running() = 0;
    virtual Failure ExitCode(long& code) = 0;
    virtual std::wstring Output() = 0;
    virtual Failure Wait(std::optional<double> seconds, bool& ended) = 0;
    virtual void Terminate() = 0;
};

class Binding {
public:
    virtual ~Binding() = default;
    virtual RunOutcome Run(VARIANT& commandLine, const Options& options) = 0;
    virtual std::unique_ptr<StartedProcess> Start(VARIANT& commandLine, const Options& options,
                                                  Failure& failure) = 0;
    virtual std::wstring EnginePath() = 0;
    virtual void CheckOwnCases(Checks& checks) = 0;
};

// A VARIANT holding a copy of the text.
void SetText(Variant& value, std::wstring_view text) {
    ::VariantClear(value.get());
    value.get()->vt = VT_BSTR;
    value.get()->bstrVal = Bstr(text).Detach();
}

// ---- early binding --------------------------------------------------------------------------------

// Windows carries the error object of a failed vtable call to the client; Wine 8 does not across
// processes (GetErrorInfo returns S_FALSE), so the description stays empty there.
Failure FailureOf(HRESULT status) {
    Failure failure;
    failure.status = status;
    ComPtr<IErrorInfo> info;
    if (FAILED(status) && ::GetErrorInfo(/*dwReserved=*/0, info.receive()) == S_OK && info) {
        Bstr description;
        Bstr source;
        info->GetDescription(description.receive());
        info->GetSource(source.receive());
        failure.description = description.view();
        failure.source = source.view();
    }
    return failure;
}

class EarlyProcess final : public StartedProcess {
public:
    explicit EarlyProcess(ComPtr<_RunnerProcess> process) : process_(std::move(process)) {}
    long ProcessId() override {
        LONG id = 0;
        process_->get_ProcessId(&id);
        return id;
    }
    bool Running() override {
        VARIANT_BOOL running = VARIANT_FALSE;
        process_->get_Running(&running);
        return running != VARIANT_FALSE;
    }
    Failure ExitCode(long& code) override {
        LONG value = 0;
        const Failure failure = FailureOf(process_->get_ExitCode(&value));
        code = value;
        return failure;
    }
    std::wstring Output() override {
        Bstr output;
        process_->get_Output(output.receive());
        return std::wstring(output.view());
    }
    Failure Wait(std::optional<double> seconds, bool& ended) override {
        VARIANT_BOOL result = VARIANT_FALSE;
        const Failure failure = FailureOf(process_->Wait(seconds.value_or(0), &result));
        ended = result != VARIANT_FALSE;
        return failure;
    }
    void Terminate() override { process_->Terminate(); }

private:
    ComPtr<_RunnerProcess> process_;
};

class EarlyBinding final : public Binding {
public:
    explicit EarlyBinding(ComPtr<_morvaneRunner> runner) : runner_(std::move(runner)) {}

    RunOutcome Run(VARIANT& commandLine, const Options& options) override {
        ComPtr<_RunResult> result;
        const Bstr directory(options.directory.value_or(L""));
        const Bstr encoding(options.encoding.value_or(L"ansi"));
        RunOutcome outcome;
        outcome.failure = FailureOf(runner_->Run(commandLine, options.timeout.value_or(0),
                                                 directory.get(), encoding.get(),
                                                 result.receive()));
        if (!result) return outcome;
        Bstr output;
        VARIANT_BOOL timedOut = VARIANT_FALSE;
        LONG exitCode = 0;
        LONG processId = 0;
        result->get_Output(output.receive());
        result->get_ExitCode(&exitCode);
        result->get_TimedOut(&timedOut);
        result->get_ProcessId(&processId);
        result->get_Seconds(&outcome.seconds);
        outcome.output = output.view();
        outcome.exitCode = exitCode;
        outcome.timedOut = timedOut != VARIANT_FALSE;
        outcome.processId = processId;
        return outcome;
    }
    std::unique_ptr<StartedProcess> Start(VARIANT& commandLine, const Options& options,
                                          Failure& failure) override {
        ComPtr<_RunnerProcess> process;
        const Bstr directory(options.directory.value_or(L""));
        const Bstr encoding(options.encoding.value_or(L"ansi"));
        failure = FailureOf(
            runner_->Start(commandLine, directory.get(), encoding.get(), process.receive()));
        if (!process) return nullptr;
        return std::make_unique<EarlyProcess>(process);
    }
    std::wstring EnginePath() override {
        Bstr path;
        runner_->get_EnginePath(path.receive());
        return std::wstring(path.view());
    }

    void CheckOwnCases(Checks& checks) override {
        CheckErrorSupport(checks, runner_.get(), IID__morvaneRunner, "_morvaneRunner");
        Variant command;
        SetText(command, Probe(L"exit 0"));
        ComPtr<_RunResult> result;
        const Bstr ansi(L"ansi");
        runner_->Run(*command.get(), 0, /*WorkingDirectory=*/nullptr, ansi.get(), result.receive());
        checks.Check(static_cast<bool>(result), "a null BSTR for WorkingDirectory is none");
        {
            // A C++ client cannot leave the optional Encoding out: a null one is the default.
            Variant ansiBytes;
            SetText(ansiBytes, Probe(L"hex e9fc"));
            ComPtr<_RunResult> decoded;
            const HRESULT hr = runner_->Run(*ansiBytes.get(), 0, nullptr, /*Encoding=*/nullptr,
                                            decoded.receive());
            Bstr output;
            if (checks.Status(hr, S_OK, "Run with a null BSTR for Encoding")) {
                decoded->get_Output(output.receive());
            }
            checks.Equal(std::wstring(output.view()), std::wstring(L"\u00E9\u00FC"),
                         "a null Encoding decodes as \"ansi\"");
        }
        if (result) CheckErrorSupport(checks, result.get(), IID__RunResult, "_RunResult");
        ComPtr<_RunnerProcess> process;
        runner_->Start(*command.get(), nullptr, ansi.get(), process.receive());
        if (checks.Check(static_cast<bool>(process), "Start through the vtable")) {
            CheckErrorSupport(checks, process.get(), IID__RunnerProcess, "_RunnerProcess");
        }
        // The error object, where the platform carries it across processes (Windows does).
        const Failure failure = FailureOf(
            runner_->Run(*command.get(), -1, nullptr, ansi.get(), result.receive()));
        checks.Status(failure.status, kInvalidArgument, "a negative timeout: 0x800A0005");
        if (failure.description.empty()) {
            checks.Check(!WineVersion().empty(),
                         "error information for a vtable call (missing only under Wine)");
            Checks::Note("Wine " + WineVersion() +
                         " does not carry error information across processes for vtable calls; "
                         "the late-bound client checks descriptions through EXCEPINFO");
        } else {
            checks.Equal(failure.source, kSource, "the error's source is Kelvora.morvaneRunner");
        }
    }

private:
    static void CheckErrorSupport(Checks& checks, IUnknown* object, REFIID iid,
                                  const std::string& name) {
        ComPtr<ISupportErrorInfo> support;
        HRESULT hr = object->QueryInterface(IID_ISupportErrorInfo,
                                            reinterpret_cast<void**>(support.receive()));
        if (checks.Status(hr, S_OK, name + " objects offer ISupportErrorInfo")) {
            checks.Status(support->InterfaceSupportsErrorInfo(iid), S_OK,
                          "error information is supported for " + name);
        }
        ComPtr<IDispatch> dispatch;
        hr = object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(dispatch.receive()));
        checks.Status(hr, S_OK, name + " is dual: also an IDispatch");
    }

    ComPtr<_morvaneRunner> runner_;
};

// ---- late binding ---------------------------------------------------------------------------------

DISPID IdOf(IDispatch& object, const wchar_t* name) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = DISPID_UNKNOWN;
    object.GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    return id;
}

// One Invoke: positional arguments first, then named ones (as VBA's name:=value), the result
// and, for a failure, the exception's status and texts.
class Call {
public:
    Call& Positional(const VARIANT& value) {
        VARIANTARG copy;
        ::VariantInit(&copy);
        ::VariantCopy(&copy, const_cast<VARIANTARG*>(&value));
        positional_.push_back(copy);
        return *this;
    }
    Call& Named(DISPID id, const VARIANT& value) {
        VARIANTARG copy;
        ::VariantInit(&copy);
        ::VariantCopy(&copy, const_cast<VARIANTARG*>(&value));
        named_.push_back(copy);
        namedIds_.push_back(id);
        return *this;
    }
    Call() = default;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() {
        for (VARIANTARG& value : positional_) ::VariantClear(&value);
        for (VARIANTARG& value : named_) ::VariantClear(&value);
    }

    Failure Invoke(IDispatch& object, const wchar_t* member, WORD flags, Variant& result) {
        // DISPPARAMS wants the named arguments first, then the positional ones reversed.
        std::vector<VARIANTARG> arguments(named_.begin(), named_.end());
        arguments.insert(arguments.end(), positional_.rbegin(), positional_.rend());
        DISPPARAMS params = {};
        params.rgvarg = arguments.data();
        params.cArgs = static_cast<UINT>(arguments.size());
        params.rgdispidNamedArgs = namedIds_.data();
        params.cNamedArgs = static_cast<UINT>(namedIds_.size());
        ExcepInfo exception;
        UINT argumentError = 0;
        const HRESULT hr = object.Invoke(IdOf(object, member), IID_NULL, LOCALE_USER_DEFAULT,
                                         flags, &params, result.get(), exception.get(),
                                         &argumentError);
        Failure failure;
        failure.status = hr == DISP_E_EXCEPTION ? exception.info().scode : hr;
        if (hr == DISP_E_EXCEPTION) {
            failure.description = os::ViewOf(exception.info().bstrDescription);
            failure.source = os::ViewOf(exception.info().bstrSource);
        }
        return failure;
    }

private:
    std::vector<VARIANTARG> positional_;
    std::vector<VARIANTARG> named_;
    std::vector<DISPID> namedIds_;
};

void Property(IDispatch& object, const wchar_t* name, Variant& result) {
    Call().Invoke(object, name, DISPATCH_PROPERTYGET, result);
}

std::wstring TextProperty(IDispatch& object, const wchar_t* name) {
    Variant value;
    Property(object, name, value);
    return value.type() == VT_BSTR ? std::wstring(os::ViewOf(value.value().bstrVal)) : L"<not text>";
}

long LongProperty(IDispatch& object, const wchar_t* name) {
    Variant value;
    Property(object, name, value);
    return value.type() == VT_I4 ? value.value().lVal : -12345;
}

bool BoolProperty(IDispatch& object, const wchar_t* name) {
    Variant value;
    Property(object, name, value);
    return value.type() == VT_BOOL && value.value().boolVal != VARIANT_FALSE;
}

ComPtr<IDispatch> ObjectOf(Variant& value) {
    ComPtr<IDispatch> object;
    if (value.type() == VT_DISPATCH && value.value().pdispVal) {
        value.value().pdispVal->QueryInterface(IID_IDispatch,
                                               reinterpret_cast<void**>(object.receive()));
    }
    return object;
}

class LateProcess final : public StartedProcess {
public:
    explicit LateProcess(ComPtr<IDispatch> process) : process_(std::move(process)) {}
    long ProcessId() override { return LongProperty(*process_.get(), L"ProcessId"); }
    bool Running() override { return BoolProperty(*process_.get(), L"Running"); }
    Failure ExitCode(long& code) override {
        Variant value;
        const Failure failure = Call().Invoke(*process_.get(), L"ExitCode",
                                              DISPATCH_PROPERTYGET, value);
        code = value.type() == VT_I4 ? value.value().lVal : -12345;
        return failure;
    }
    std::wstring Output() override { return TextProperty(*process_.get(), L"Output"); }
    Failure Wait(std::optional<double> seconds, bool& ended) override {
        Call call;
        Variant limit;
        if (seconds) {
            limit.get()->vt = VT_R8;
            limit.get()->dblVal = *seconds;
            call.Positional(limit.value());
        }
        Variant result;
        const Failure failure = call.Invoke(*process_.get(), L"Wait", DISPATCH_METHOD, result);
        ended = result.type() == VT_BOOL && result.value().boolVal != VARIANT_FALSE;
        return failure;
    }
    void Terminate() override {
        Variant result;
        Call().Invoke(*process_.get(), L"Terminate", DISPATCH_METHOD, result);
    }

private:
    ComPtr<IDispatch> process_;
};

class LateBinding final : public Binding {
public:
    explicit LateBinding(ComPtr<IDispatch> runner) : runner_(std::move(runner)) {}

    RunOutcome Run(VARIANT& commandLine, const Options& options) override {
        Variant result;
        RunOutcome outcome;
        Call call;
        WithOptions(call, commandLine, options, true);
        outcome.failure = call.Invoke(*runner_.get(), L"Run", DISPATCH_METHOD, result);
        const ComPtr<IDispatch> object = ObjectOf(result);
        if (!object) return outcome;
        outcome.output = TextProperty(*object.get(), L"Output");
        outcome.exitCode = LongProperty(*object.get(), L"ExitCode");
        outcome.timedOut = BoolProperty(*object.get(), L"TimedOut");
        outcome.processId = LongProperty(*object.get(), L"ProcessId");
        Variant seconds;
    Property(*object.get(), L"Seconds", seconds);
        outcome.seconds = seconds.type() == VT_R8 ? seconds.value().dblVal : -1;
        return outcome;
    }
    std::unique_ptr<StartedProcess> Start(VARIANT& commandLine, const Options& options,
                                          Failure& failure) override {
        Variant result;
        Call call;
        WithOptions(call, commandLine, options, false);
        failure = call.Invoke(*runner_.get(), L"Start", DISPATCH_METHOD, result);
        const ComPtr<IDispatch> object = ObjectOf(result);
        if (!object) return nullptr;
        return std::make_unique<LateProcess>(object);
    }
    std::wstring EnginePath() override { return TextProperty(*runner_.get(), L"EnginePath"); }

    void CheckOwnCases(Checks& checks) override {
        CheckNames(checks);
        CheckPositionalAndByReference(checks);
        CheckTypeNames(checks);
    }

private:
    // The options given are passed by name, as VBA's TimeoutSeconds:=1.5; the others left out,
    // so that the server's defaults apply.
    static void WithOptions(Call& call, VARIANT& commandLine, const Options& options, bool run) {
        call.Positional(commandLine);
        // Parameter ids are positions: Run(CommandLine, TimeoutSeconds, WorkingDirectory,
        // Encoding), Start(CommandLine, WorkingDirectory, Encoding).
        const DISPID directoryId = run ? 2 : 1;
        if (options.timeout && run) {
            Variant value;
            value.get()->vt = VT_R8;
            value.get()->dblVal = *options.timeout;
            call.Named(1, value.value());
        }
        if (options.directory) {
            Variant value;
            SetText(value, *options.directory);
            call.Named(directoryId, value.value());
        }
        if (options.encoding) {
            Variant value;
            SetText(value, *options.encoding);
            call.Named(directoryId + 1, value.value());
        }
    }

    void CheckNames(Checks& checks) {
        const struct {
            const wchar_t* name;
            DISPID expected;
        } members[] = {{L"Run", 1}, {L"Start", 2}, {L"EnginePath", 3}, {L"enginepath", 3}};
        for (const auto& member : members) {
            checks.Equal(IdOf(*runner_.get(), member.name), member.expected,
                         "GetIDsOfNames(" + Shown(member.name) + ") gives its dispatch id");
        }
        LPOLESTR run[] = {const_cast<LPOLESTR>(L"Run"), const_cast<LPOLESTR>(L"Encoding"),
                          const_cast<LPOLESTR>(L"CommandLine"),
                          const_cast<LPOLESTR>(L"WorkingDirectory"),
                          const_cast<LPOLESTR>(L"TimeoutSeconds")};
        DISPID ids[5] = {};
        checks.Status(runner_->GetIDsOfNames(IID_NULL, run, 5, LOCALE_USER_DEFAULT, ids), S_OK,
                      "GetIDsOfNames resolves Run's parameter names (VBA's name:=value)");
        checks.Check(ids[0] == 1 && ids[1] == 3 && ids[2] == 0 && ids[3] == 2 && ids[4] == 1,
                     "Encoding, CommandLine, WorkingDirectory, TimeoutSeconds are parameters 3, 0, "
                     "2, 1");
        LPOLESTR start[] = {const_cast<LPOLESTR>(L"Start"), const_cast<LPOLESTR>(L"Encoding"),
                            const_cast<LPOLESTR>(L"WorkingDirectory")};
        checks.Status(runner_->GetIDsOfNames(IID_NULL, start, 3, LOCALE_USER_DEFAULT, ids), S_OK,
                      "GetIDsOfNames resolves Start's parameter names");
        checks.Check(ids[0] == 2 && ids[1] == 2 && ids[2] == 1,
                     "Start's Encoding and WorkingDirectory are parameters 2 and 1");
    }

    // As VBA passes its variables: by reference, the Double timeout given as an Integer.
    void CheckPositionalAndByReference(Checks& checks) {
        Bstr command(Probe(L"cwd"));
        BSTR commandVariable = command.get();
        SHORT timeoutVariable = 30;
        const std::wstring directory = ScratchDir().substr(0, ScratchDir().size() - 1);
        Bstr directoryText(directory);
        BSTR directoryVariable = directoryText.get();
        Call call;
        Variant argument;
        argument.get()->vt = VT_BSTR | VT_BYREF;
        argument.get()->pbstrVal = &commandVariable;
        call.Positional(argument.value());
        argument.get()->vt = VT_I2 | VT_BYREF;
        argument.get()->piVal = &timeoutVariable;
        call.Positional(argument.value());
        argument.get()->vt = VT_BSTR | VT_BYREF;
        argument.get()->pbstrVal = &directoryVariable;
        call.Positional(argument.value());
        argument.get()->vt = VT_EMPTY;  // the Variant does not own what it pointed to
        Variant result;
        const Failure failure = call.Invoke(*runner_.get(), L"Run", DISPATCH_METHOD, result);
        const ComPtr<IDispatch> object = ObjectOf(result);
        checks.Check(failure.status == S_OK && object &&
                         ::lstrcmpiW(TextProperty(*object.get(), L"Output").c_str(),
                                     directory.c_str()) == 0,
                     "Run with positional arguments by reference (VT_BYREF), Encoding left out");
    }

    void CheckTypeNames(Checks& checks) {
        Variant command;
        SetText(command, Probe(L"exit 0"));
        Variant result;
        Call().Positional(command.value()).Invoke(*runner_.get(), L"Run", DISPATCH_METHOD, result);
        const ComPtr<IDispatch> object = ObjectOf(result);
        if (!checks.Check(static_cast<bool>(object), "Run hands back an object (VT_DISPATCH)"))
            return;
        ComPtr<ITypeInfo> info;
        Bstr name;
        if (SUCCEEDED(object->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.receive())) && info)
            info->GetDocumentation(MEMBERID_NIL, name.receive(), nullptr, nullptr, nullptr);
        checks.Equal(name.view(), L"_RunResult2", "the result describes itself as its default interface");
        checks.Equal(IdOf(*object.get(), L"Seconds"), 5, "_RunResult's Seconds has id 5");
    }

    ComPtr<IDispatch> runner_;
};

// ---- the cases every binding runs -------------------------------------------------------------------

std::wstring UnitsHex(std::wstring_view text) {
    std::wstring hex;
    wchar_t unit[8];
    for (const wchar_t c : text) {
        std::swprintf(unit, std::size(unit), hex.empty() ? L"%04x" : L" %04x",
                      static_cast<unsigned>(c));
        hex += unit;
    }
    return hex;
}

std::vector<std::wstring> Lines(std::wstring_view text) {
    std::vector<std::wstring> lines;
    size_t start = 0;
    for (size_t end; (end = text.find(L'\n', start)) != std::wstring_view::npos; start = end + 1)
        lines.emplace_back(text.substr(start, end - start));
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

std::wstring Decoded(UINT codePage, const std::string& bytes) {
    std::wstring text(bytes.size(), L'\0');
    text.resize(static_cast<size_t>(::MultiByteToWideChar(
        codePage, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(),
        static_cast<int>(text.size()))));
    return text;
}

RunOutcome RunText(Binding& runner, std::wstring_view commandLine, const Options& options = {}) {
    Variant command;
    SetText(command, commandLine);
    return runner.Run(*command.get(), options);
}

void ExitCodesAndOutput(Binding& runner, Checks& checks) {
    for (const long code : {0L, 1L, 3L, 255L, -1L, 259L}) {
        const RunOutcome outcome = RunText(runner, Probe(L"exit " + std::to_wstring(code)));
        checks.Check(outcome.failure.status == S_OK && outcome.exitCode == code &&
                         !outcome.timedOut && outcome.output.empty(),
                     "exit code " + std::to_string(code) + " (got " +
                         std::to_string(outcome.exitCode) + ")");
    }
    const RunOutcome outcome = RunText(runner, Probe(L"out hello err world"));
    checks.Equal(outcome.output, L"helloworld", "standard output and error on one pipe");
    checks.Check(outcome.processId > 0 && outcome.seconds >= 0, "a process id and the seconds");
    checks.Equal(runner.EnginePath(), HomeDir() + L"morvane.dll",
                 "EnginePath is morvane.dll beside the server");
}

// The limit and Seconds as a client sees them: 4294968 s is past the 49.7 days a wait in
// milliseconds holds, so it is no limit, never a short one come round; Seconds are seconds.
void LimitsAndSeconds(Binding& runner, Checks& checks) {
    const struct {
        const char* what;
        const wchar_t* verbs;
        std::optional<double> timeout;
        bool timedOut;
        long exitCode;
        double leastSeconds;
    } cases[] = {
        {"a 1 s program without a limit", L"sleep 1000 exit 4", std::nullopt, false, 4, 0.9},
        {"a 2 s program with TimeoutSeconds 4294968", L"sleep 2000 exit 5", 4294968.0, false, 5, 1.9},
        {"a 60 s program with TimeoutSeconds 1", L"sleep 60000", 1.0, true, 1, 0.9},
    };
    for (const auto& each : cases) {
        Options options;
        options.timeout = each.timeout;
        const RunOutcome outcome = RunText(runner, Probe(each.verbs), options);
        checks.Check(outcome.failure.status == S_OK && outcome.timedOut == each.timedOut &&
                         outcome.exitCode == each.exitCode,
                     std::string(each.what) + ": timed out " + (outcome.timedOut ? "yes" : "no") +
                         ", exit code " + std::to_string(outcome.exitCode));
        checks.Check(outcome.seconds >= each.leastSeconds && outcome.seconds < 30,
                     std::string(each.what) + ": Seconds " + std::to_string(outcome.seconds) +
                         " (seconds, not milliseconds)");
    }
}

void Encodings(Binding& runner, Checks& checks) {
    const std::string oemBytes = "\x82\x94\xE1";
    const struct {
        const wchar_t* encoding;
        const wchar_t* verbs;
        std::wstring expected;
    } cases[] = {
        {L"ansi", L"hex e9fc80", L"\u00E9\u00FC\u20AC"},
        {L"1252", L"hex 8294e1", L"\u201A\u201D\u00E1"},
        {L"850", L"hex 8294e1", L"\u00E9\u00F6\u00DF"},
        {L"oem", L"hex 8294e1", Decoded(CP_OEMCP, oemBytes)},
        {L"utf-8", L"hex e697a5d096ff41", L"\u65E5\u0416\uFFFDA"},
        {L"utf-8", L"hex 41e6 sleep 300 hex 97a5", L"A\u65E5"},
        {L"utf-16", L"hex 4100e5650000", std::wstring(L"A\u65E5\0", 3)},
        {L"utf-16", L"hex 41 sleep 300 hex 00e5 sleep 300 hex 65", L"A\u65E5"},
        {L"932", L"hex 4193 sleep 300 hex fa42", L"A\u65E5B"},
        {L"932", L"fill 4095 93fa", std::wstring(4095, L'x') + L"\u65E5"},
        {L"ansi", L"hex 4100420000", std::wstring(L"A\0B\0\0", 5)},
    };
    for (const auto& each : cases) {
        Options options;
        options.encoding = each.encoding;
        const RunOutcome outcome = RunText(runner, Probe(each.verbs), options);
        checks.Equal(outcome.output, each.expected,
                     "encoding " + Shown(each.encoding) + " of [" + Shown(each.verbs) + "]");
    }
    Checks::Note("the OEM code page here is " + std::to_string(::GetOEMCP()) +
                 ", the ANSI code page " + std::to_string(::GetACP()));
}

// A SAFEARRAY of VARIANT (VBScript's Array(...)) or of BSTR, with the given lower bound.
void SetArray(Variant& value, const std::vector<std::wstring>& elements, VARTYPE type,
              LONG lowerBound = 0) {
    SAFEARRAYBOUND bound = {static_cast<ULONG>(elements.size()), lowerBound};
    SAFEARRAY* array = ::SafeArrayCreate(type, 1, &bound);
    for (size_t i = 0; i < elements.size(); ++i) {
        LONG index = lowerBound + static_cast<LONG>(i);
        Bstr text(elements[i]);
        if (type == VT_BSTR) {
            ::SafeArrayPutElement(array, &index, text.get());  // copies
        } else {
            Variant element;
            SetText(element, elements[i]);
            ::SafeArrayPutElement(array, &index, element.get());
        }
    }
    ::VariantClear(value.get());
    value.get()->vt = VT_ARRAY | type;
    value.get()->parray = array;
}

void CheckEchoed(Checks& checks, const RunOutcome& outcome,
                 const std::vector<std::wstring>& arguments, const std::string& what) {
    const std::vector<std::wstring> lines = Lines(outcome.output);
    bool same = outcome.failure.status == S_OK && lines.size() == arguments.size();
    for (size_t i = 1; same && i < arguments.size(); ++i) same = lines[i] == UnitsHex(arguments[i]);
    checks.Check(same, what);
    if (!same) Checks::Note("got " + Shown(outcome.output) + ", status " + Hex(outcome.failure.status));
}

std::wstring UserDecimalSeparator() {
    wchar_t separator[8] = {};
    ::GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, separator, 8);
    return separator;
}

// Numbers and Booleans in an array reach the program in their invariant text, whatever the
// user's locale: runner.cmake runs the late-bound client, and the server it starts, under one
// with a decimal comma.
void NumbersInAnArray(Binding& runner, Checks& checks) {
    Checks::Note("the user locale's decimal separator here: " + Shown(UserDecimalSeparator()));
    std::vector<Variant> elements(5);
    SetText(elements[0], Fixture(L"argv_echo.exe"));
    elements[1].get()->vt = VT_R8;
    elements[1].get()->dblVal = 1.5;
    elements[2].get()->vt = VT_R8;
    elements[2].get()->dblVal = -0.25;
    elements[3].get()->vt = VT_I4;
    elements[3].get()->lVal = 42;
    elements[4].get()->vt = VT_BOOL;
    elements[4].get()->boolVal = VARIANT_TRUE;
    SAFEARRAYBOUND bound = {static_cast<ULONG>(elements.size()), 0};
    Variant array;
    array.get()->vt = VT_ARRAY | VT_VARIANT;
    array.get()->parray = ::SafeArrayCreate(VT_VARIANT, 1, &bound);
    for (LONG index = 0; index < static_cast<LONG>(elements.size()); ++index) {
        ::SafeArrayPutElement(array.value().parray, &index, elements[index].get());  // copies
    }
    CheckEchoed(checks, runner.Run(*array.get(), {}),
                {Fixture(L"argv_echo.exe"), L"1.5", L"-0.25", L"42", L"True"},
                "numbers and a Boolean in an array arrive as invariant text (1.5, not 1,5)");
}

void CommandLines(Binding& runner, Checks& checks) {
    // As a string: passed exactly, characters the ANSI code page lacks included.
    const std::wstring line =
        L"\"" + Fixture(L"argv_echo.exe") + L"\" \u0416\u0443\u043A \u65E5\u672C\u8A9E";
    RunOutcome outcome = RunText(runner, line);
    const std::vector<std::wstring> lines = Lines(outcome.output);
    checks.Check(lines.size() == 3 && lines[0] == UnitsHex(line) &&
                     lines[1] == UnitsHex(L"\u0416\u0443\u043A") &&
                     lines[2] == UnitsHex(L"\u65E5\u672C\u8A9E"),
                 "a Cyrillic and a CJK command line reach the program exactly");

    // As an array: every element arrives as the same argument.
    const std::vector<std::wstring> arguments = {
        Fixture(L"argv_echo.exe"), L"a b", L"q\"uote", L"\"", L"trail\\", L"two\\\\",
        L"space and trail\\", L"", L"\\\\server\\share\\", L"tab\there", L"a\\\"b",
        L"\u0416\u0443\u043A \u65E5\u672C"};
    const struct {
        const char* form;
        VARTYPE type;
        LONG lowerBound;
        bool byReference;
    } forms[] = {
        {"a SAFEARRAY of VARIANT", VT_VARIANT, 0, false},
        {"a SAFEARRAY of BSTR", VT_BSTR, 0, false},
        {"a VBA array with lower bound 1", VT_VARIANT, 1, false},
        {"an array by reference (VT_BYREF)", VT_VARIANT, 0, true},
    };
    for (const auto& form : forms) {
        Variant array;
        SetArray(array, arguments, form.type, form.lowerBound);
        Variant reference;
        reference.get()->vt = VT_VARIANT | VT_BYREF;
        reference.get()->pvarVal = array.get();
        outcome = runner.Run(form.byReference ? *reference.get() : *array.get(), {});
        reference.get()->vt = VT_EMPTY;  // it only pointed at the array
        CheckEchoed(checks, outcome, arguments,
                    std::string("arguments given as ") + form.form + " arrive as the same");
    }
    NumbersInAnArray(runner, checks);
}

void WorkingDirectory(Binding& runner, Checks& checks) {
    Options options;
    options.directory = ScratchDir().substr(0, ScratchDir().size() - 1);
    const std::wstring command = Probe(L"cwd");
    const size_t mark = LogMark();
    const RunOutcome outcome = RunText(runner, command, options);
    checks.Check(::lstrcmpiW(outcome.output.c_str(), options.directory->c_str()) == 0,
                 "the program runs in the working directory (" + Shown(outcome.output) + ")");
    const std::vector<std::wstring> entries = EntriesSince(mark);
    const std::wstring end = L"[Run] ExitCode=0, TimedOut=False, Terminated=False, Bytes=" +
                             std::to_wstring(outcome.output.size());
    checks.Check(entries.size() == 3 && entries[0] == L"[Run] strCmd = " + command &&
                     entries[1] == L"[Run] WorkingDirectory = " + *options.directory &&
                     entries[2] == end,
                 "Run logs its command line, its working directory and its end");
}

// The ids in the "pid N" lines of the probe's output.
std::vector<DWORD> ProcessIds(std::wstring_view output) {
    std::vector<DWORD> ids;
    for (const std::wstring& line : Lines(output)) {
        if (StartsWith(line, L"pid ")) ids.push_back(std::wcstoul(line.c_str() + 4, nullptr, 10));
    }
    return ids;
}

// A program that starts a grandchild; both write their ids and sleep a minute.
std::wstring TreeCommand() {
    return Probe(L"spawn \"\\\"" + Fixture(L"probe.exe") + L"\\\" pid sleep 60000\" pid sleep 60000");
}

// Polls a started tree's output until both its processes have written their ids.
std::vector<DWORD> TreeIds(StartedProcess& process) {
    std::vector<DWORD> ids;
    for (int attempt = 0; attempt < 100 && ids.size() < 2; ++attempt) {
        ::Sleep(100);
        ids = ProcessIds(process.Output());
    }
    return ids;
}

void Trees(Binding& runner, Checks& checks) {
    Options options;
    options.timeout = 1.5;
    const RunOutcome outcome = RunText(runner, TreeCommand(), options);
    const std::vector<DWORD> ids = ProcessIds(outcome.output);
    checks.Check(outcome.timedOut && outcome.exitCode == 1 && outcome.seconds >= 1.4,
                 "the timeout ends the run (exit code 1, " + std::to_string(outcome.seconds) +
                     " s)");
    checks.Check(ids.size() == 2 && AllEnd(ids, kTreeEndMs),
                 "the timeout ended the program and its grandchild");

    Variant command;
    SetText(command, TreeCommand());
    Failure failure;
    std::unique_ptr<StartedProcess> process = runner.Start(*command.get(), {}, failure);
    if (!checks.Status(failure.status, S_OK, "Start of a tree")) return;
    std::vector<DWORD> started = TreeIds(*process);
    checks.Check(started.size() == 2 && process->Running(), "the started tree runs");
    process->Terminate();
    bool ended = false;
    process->Wait(5, ended);
    checks.Check(ended && !process->Running(), "after Terminate the program has ended");
    checks.Check(started.size() == 2 && AllEnd(started, kTreeEndMs),
                 "Terminate ended the program and its grandchild");

    process = runner.Start(*command.get(), {}, failure);
    started = TreeIds(*process);
    process.reset();  // the last reference to a running process
    checks.Check(started.size() == 2 && AllEnd(started, kTreeEndMs),
                 "releasing the last reference to a running process ended its tree");
}

void StartAndWait(Binding& runner, Checks& checks) {
    Variant command;
    SetText(command, Probe(L"out first sleep 2000 out second exit 4"));
    Failure failure;
    const size_t mark = LogMark();
    std::unique_ptr<StartedProcess> process = runner.Start(*command.get(), {}, failure);
    if (!checks.Status(failure.status, S_OK, "Start")) return;
    checks.Check(process->ProcessId() > 0 && process->Running(), "Start returns while it runs");
    long code = 0;
    checks.Status(process->ExitCode(code).status, kInvalidArgument,
                  "ExitCode while running: error 5");
    bool ended = true;
    process->Wait(0.5, ended);
    checks.Check(!ended, "Wait(0.5) returns False at the limit");
    process->Wait(std::nullopt, ended);
    checks.Check(ended && !process->Running(), "Wait() returns True at the end");
    checks.Check(process->ExitCode(code).status == S_OK && code == 4, "the exit code after the end");
    checks.Equal(process->Output(), L"firstsecond", "Output is everything it wrote");
    checks.Status(process->Wait(-1, ended).status, kInvalidArgument, "Wait(-1): error 5");
    const std::vector<std::wstring> entries = EntriesSince(mark);
    checks.Check(!entries.empty() && entries.front() == L"[Start] strCmd = " +
                                                            std::wstring(os::ViewOf(command.value().bstrVal)),
                 "Start logs its command line");
    checks.Check(entries.size() >= 2 &&
                     entries[1] == L"[Start] ExitCode=4, TimedOut=False, Terminated=False, Bytes=11",
                 "and its end, once");
}

std::wstring SystemMessage(DWORD code) {
    wchar_t* text = nullptr;
    ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                         FORMAT_MESSAGE_IGNORE_INSERTS,
                     /*lpSource=*/nullptr, code, /*dwLanguageId=*/0,
                     reinterpret_cast<wchar_t*>(&text), 0, /*Arguments=*/nullptr);
    std::wstring message = text ? text : L"";
    ::LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r'))
        message.pop_back();
    return message;
}

void Errors(Binding& runner, Checks& checks, bool descriptionsArrive) {
    const std::wstring missingDirectory = ScratchDir() + L"no-such-directory";
    const struct {
        const char* what;
        std::wstring command;
        Options options;
        HRESULT expected;
    } cases[] = {
        {"a program that does not exist", L"no-such-program-here.exe", {}, HRESULT_FROM_WIN32(2)},
        {"an unknown encoding", Probe(L"exit 0"), {std::nullopt, std::nullopt, L"klingon"},
         kInvalidArgument},
        {"a code page the system lacks", Probe(L"exit 0"), {std::nullopt, std::nullopt, L"77777"},
         kInvalidArgument},
        {"a negative timeout", Probe(L"exit 0"), {-0.25, std::nullopt, std::nullopt},
         kInvalidArgument},
        {"a working directory that does not exist", Probe(L"exit 0"),
         {std::nullopt, missingDirectory, std::nullopt}, HRESULT_FROM_WIN32(ERROR_DIRECTORY)},
    };
    for (const auto& each : cases) {
        const size_t mark = LogMark();
        const RunOutcome outcome = RunText(runner, each.command, each.options);
        checks.Status(outcome.failure.status, each.expected, std::string(each.what) + ": status");
        const std::vector<std::wstring> entries = EntriesSince(mark);
        const size_t logged = each.options.directory ? 3 : 2;  // and the working directory
        checks.Check(entries.size() == logged && entries[0] == L"[Run] strCmd = " + each.command &&
                         StartsWith(entries.back(), L"[Run] Error=0x"),
                     std::string(each.what) + ": its command line and its error are logged");
        if (!descriptionsArrive) continue;
        checks.Equal(outcome.failure.source, kSource, std::string(each.what) + ": the source");
        if (HRESULT_FACILITY(each.expected) == FACILITY_WIN32) {
            checks.Equal(outcome.failure.description, SystemMessage(HRESULT_CODE(each.expected)),
                         std::string(each.what) + ": the system's own message");
        } else {
            checks.Check(StartsWith(outcome.failure.description,
                                    L"Invalid procedure call or argument: "),
                         std::string(each.what) + ": says what was wrong (" +
                             Shown(outcome.failure.description) + ")");
        }
        if (entries.size() == logged) {
            checks.Check(entries.back().find(outcome.failure.description) != std::wstring::npos,
                         std::string(each.what) + ": the log has the same text");
        }
    }

    // Command lines that are no text or no safe array of arguments.
    Variant value;
    SetArray(value, {L"C:\\tools\\build.bat", L"a b"}, VT_VARIANT);
    checks.Status(runner.Run(*value.get(), {}).failure.status, kInvalidArgument,
                  "a batch file as the program of an array: error 5");
    SetArray(value, {}, VT_BSTR);
    checks.Status(runner.Run(*value.get(), {}).failure.status, kInvalidArgument,
                  "an empty array: error 5");
    ::VariantClear(value.get());
    value.get()->vt = VT_R8;
    value.get()->dblVal = 1.5;
    checks.Status(runner.Run(*value.get(), {}).failure.status, kInvalidArgument,
                  "a number as the command line: error 5");
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
    ::VariantClear(value.get());
    value.get()->vt = VT_ARRAY | VT_VARIANT;
    value.get()->parray = ::SafeArrayCreate(VT_VARIANT, 2, bounds);
    checks.Status(runner.Run(*value.get(), {}).failure.status, kInvalidArgument,
                  "a two-dimensional array: error 5");
    Failure failure;
    SetText(value, L"no-such-program-here.exe");
    checks.Check(!runner.Start(*value.get(), {}, failure) &&
                     failure.status == HRESULT_FROM_WIN32(2),
                 "Start of a program that does not exist: 0x80070002 and no object");
}


std::unique_ptr<Binding> Create(Checks& checks, const std::string& bindingName) {
    if (bindingName == "late") {
        CLSID clsid = GUID_NULL;
        checks.Status(::CLSIDFromProgID(L"Kelvora.morvaneRunner", &clsid), S_OK,
                      "CLSIDFromProgID(Kelvora.morvaneRunner)");
        checks.Check(clsid == CLSID_morvaneRunner, "the ProgID names class morvaneRunner");
        ComPtr<IDispatch> late;
        const HRESULT hr =
            ::CoCreateInstance(clsid, /*pUnkOuter=*/nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                               reinterpret_cast<void**>(late.receive()));
        if (!checks.Status(hr, S_OK, "CoCreateInstance(morvaneRunner, IID_IDispatch)"))
            return nullptr;
        return std::make_unique<LateBinding>(late);
    }
    ComPtr<_morvaneRunner> early;
    const HRESULT hr =
        ::CoCreateInstance(CLSID_morvaneRunner, /*pUnkOuter=*/nullptr, CLSCTX_LOCAL_SERVER,
                           IID__morvaneRunner, reinterpret_cast<void**>(early.receive()));
    if (!checks.Status(hr, S_OK, "CoCreateInstance(CLSID_morvaneRunner, IID__morvaneRunner)"))
        return nullptr;
    return std::make_unique<EarlyBinding>(early);
}

int RunCases(const std::string& bindingName) {
    Checks checks;
    ComApartment apartment;
    if (!checks.Status(apartment.status(), S_OK, "CoInitializeEx")) return checks.Finish();
    Checks::Note("binding " + bindingName + ", " + std::to_string(sizeof(void*) * 8) +
                 "-bit client" + (WineVersion().empty() ? "" : ", Wine " + WineVersion()));
    std::unique_ptr<Binding> runner = Create(checks, bindingName);
    if (!runner) return checks.Finish();
    if (sizeof(void*) == 8) CheckServerIs32Bit(checks);
    ExitCodesAndOutput(*runner, checks);
    LimitsAndSeconds(*runner, checks);
    Encodings(*runner, checks);
    CommandLines(*runner, checks);
    WorkingDirectory(*runner, checks);
    StartAndWait(*runner, checks);
    Trees(*runner, checks);
    // Descriptions of vtable calls arrive only where the platform carries error objects.
    Errors(*runner, checks, bindingName == "late" || WineVersion().empty());
    runner->CheckOwnCases(checks);
    return checks.Finish();
}

// ---- several clients, and the server's end ---------------------------------------------------------

bool WaitForEntry(size_t mark, const std::wstring& entry, DWORD limitMs) {
    const ULONGLONG start = ::GetTickCount64();
    while (::GetTickCount64() - start < limitMs) {
        for (const std::wstring& seen : EntriesSince(mark)) {
            if (seen == entry) return true;
        }
        ::Sleep(50);
    }
    return false;
}

int LongRun(const std::wstring& milliseconds) {
    ComApartment apartment;
    Checks checks;
    const std::unique_ptr<Binding> runner = Create(checks, "early");
    if (!runner) return 1;
    const RunOutcome outcome = RunText(*runner, Probe(L"sleep " + milliseconds + L" out long-done"));
    return outcome.output == L"long-done" ? 0 : 1;
}

int SecondClient() {
    Checks checks;
    ComApartment apartment;
    std::unique_ptr<Binding> runner = Create(checks, "early");
    if (!runner) return checks.Finish();
    const std::wstring longCommand = Probe(L"sleep 4000 out long-done");
    const size_t mark = LogMark();
    UniqueHandle other = StartThisProgram(L"long-run 4000");
    checks.Check(WaitForEntry(mark, L"[Run] strCmd = " + longCommand, 20000),
                 "the other client's long Run has begun");
    checks.Equal(runner->EnginePath(), HomeDir() + L"morvane.dll",
                 "EnginePath is served during the other client's Run");
    const RunOutcome outcome = RunText(*runner, Probe(L"out served"));
    checks.Equal(outcome.output, L"served", "a Run of this client is served during it");
    checks.Check(::WaitForSingleObject(other.get(), 0) == WAIT_TIMEOUT,
                 "while the other client still waits for its Run");
    checks.Equal(static_cast<long long>(ServerProcesses().size()), 1, "by the same server process");
    checks.Check(::WaitForSingleObject(other.get(), 30000) == WAIT_OBJECT_0,
                 "the other client's Run ends");
    DWORD code = 1;
    ::GetExitCodeProcess(other.get(), &code);
    checks.Equal(code, 0, "with its whole output");
    return checks.Finish();
}

// The objects Run and Start hand out keep the server alive on their own, like the class's: with
// only a process object left, the server outlives its idle linger; once that goes, it ends.
int Lifetime() {
    Checks checks;
    ComApartment apartment;
    std::unique_ptr<Binding> runner = Create(checks, "early");
    if (!runner) return checks.Finish();
    Variant command;
    SetText(command, Probe(L"sleep 6000 out late"));
    Failure failure;
    std::unique_ptr<StartedProcess> process = runner->Start(*command.get(), {}, failure);
    const RunOutcome result = RunText(*runner, Probe(L"out kept"));
    if (!checks.Check(process != nullptr, "a process object")) return checks.Finish();
    runner.reset();  // only the process object (and the result's values) remain
    ::Sleep(4000);   // longer than the server lingers after its last object
    checks.Check(process->Running(), "with only a process object left, the server still serves it");
    checks.Equal(static_cast<long long>(ServerProcesses().size()), 1, "the server process is there");
    bool ended = false;
    checks.Check(process->Wait(30, ended).status == S_OK && ended && process->Output() == L"late",
                 "the process object still waits and reads");
    process.reset();
    checks.Check(WaitForNoServer(15000) >= 0, "once the last object goes, the server ends");
    checks.Equal(result.output, L"kept", "(the result was read before)");
    return checks.Finish();
}

// Another local process holds, before the first Start, every output pipe name a server would
// take if its names were its process id and a count (the next hundred and one): Run and Start
// still work, since the names carry a random part.
int SquattedPipes() {
    Checks checks;
    ComApartment apartment;
    std::unique_ptr<Binding> runner = Create(checks, "early");
    if (!runner) return checks.Finish();
    const std::vector<DWORD> servers = ServerProcesses();
    if (!checks.Equal(static_cast<long long>(servers.size()), 1, "one server process")) {
        return checks.Finish();
    }
    const std::wstring readyName = L"Local\\morvane-squatter-" + std::to_wstring(::GetCurrentProcessId());
    UniqueHandle ready(::CreateEventW(nullptr, /*bManualReset=*/TRUE, /*bInitialState=*/FALSE,
                                      readyName.c_str()));
    std::wstring commandLine = L"\"" + Fixture(L"pipe_squatter.exe") + L"\" " + readyName +
                               L" \\\\.\\pipe\\morvaneCom-" + std::to_wstring(servers[0]) + L"- 1 101";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (!checks.Check(::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr,
                                       /*bInheritHandles=*/FALSE, CREATE_NO_WINDOW, nullptr,
                                       nullptr, &startup, &info) != FALSE,
                      "the squatter starts")) {
        return checks.Finish();
    }
    ::CloseHandle(info.hThread);
    UniqueHandle squatter(info.hProcess);
    const HANDLE either[] = {ready.get(), squatter.get()};
    checks.Check(::WaitForMultipleObjects(2, either, FALSE, 30000) == WAIT_OBJECT_0,
                 "the squatter holds the names counters 1 to 101 would give");
    const RunOutcome outcome = RunText(*runner, Probe(L"out ran"));
    checks.Status(outcome.failure.status, S_OK, "Run beside the squatter");
    checks.Equal(outcome.output, L"ran", "its output");
    Variant command;
    SetText(command, Probe(L"out started"));
    Failure failure;
    std::unique_ptr<StartedProcess> process = runner->Start(*command.get(), {}, failure);
    checks.Status(failure.status, S_OK, "Start beside the squatter");
    if (process) {
        bool ended = false;
        process->Wait(30, ended);
        checks.Check(ended, "the started program ends");
        checks.Equal(process->Output(), L"started", "its output");
    }
    checks.Check(::WaitForSingleObject(squatter.get(), 0) == WAIT_TIMEOUT,
                 "the squatter held the names throughout");
    ::TerminateProcess(squatter.get(), 0);
    return checks.Finish();
}

// Kills the server while it holds started trees: their processes end with it (the job of each
// tree ends when its last handle, the server's, closes).
int ServerEnd() {
    Checks checks;
    ComApartment apartment;
    std::unique_ptr<Binding> runner = Create(checks, "early");
    if (!runner) return checks.Finish();
    Variant command;
    SetText(command, TreeCommand());
    Failure failure;
    std::unique_ptr<StartedProcess> first = runner->Start(*command.get(), {}, failure);
    std::unique_ptr<StartedProcess> second = runner->Start(*command.get(), {}, failure);
    if (!checks.Check(first && second, "two trees started")) return checks.Finish();
    std::vector<DWORD> ids = TreeIds(*first);
    const std::vector<DWORD> more = TreeIds(*second);
    ids.insert(ids.end(), more.begin(), more.end());
    checks.Equal(static_cast<long long>(ids.size()), 4, "four processes run");
    const std::vector<DWORD> servers = ServerProcesses();
    checks.Equal(static_cast<long long>(servers.size()), 1, "one server process");
    for (const DWORD id : servers) {
        UniqueHandle server(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
        checks.Check(server.valid() && ::TerminateProcess(server.get(), 9) &&
                         ::WaitForSingleObject(server.get(), 10000) == WAIT_OBJECT_0,
                     "the server process is killed");
    }
    checks.Check(AllEnd(ids, kTreeEndMs), "every process of both trees ended with the server");
    return checks.Finish();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"early" || mode == L"late") return RunCases(mode == L"early" ? "early" : "late");
    if (mode == L"second-client") return SecondClient();
    if (mode == L"server-end") return ServerEnd();
    if (mode == L"lifetime") return Lifetime();
    if (mode == L"squatted-pipes") return SquattedPipes();
    if (mode == L"long-run" && argc > 2) return LongRun(argv[2]);
    std::fprintf(stderr, "usage: runner_client.exe early|late|second-client|server-end|lifetime|squatted-pipes\n");
    return 2;
}
