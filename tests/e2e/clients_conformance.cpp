// One set of conformance cases, run through either way a client binds to the server:
//   clients_conformance.exe early   the vtable of _morvaneCom (how C++ and .NET clients bind)
//   clients_conformance.exe late    IDispatch by name (how VBScript and VBA bind)
// Built as a 32-bit and as a 64-bit program; the 64-bit one reaches the 32-bit server across
// the process boundary, as 64-bit Office or PowerShell would.

#include "tests/e2e/clients_support.h"

#include "component/morvaneCom_h.h"

#include <oleauto.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace clients;

constexpr HRESULT kOverflow = static_cast<HRESULT>(0x800A0006);
constexpr std::wstring_view kFailedToExecute = L"failed to execute command";

// One call as the client sees it. For a call through IDispatch that raised an exception, the
// status is the exception's scode, as VBScript's Err.Number shows it.
struct Outcome {
    HRESULT status = E_FAIL;
    VARIANT_BOOL flag = VARIANT_FALSE;
    Bstr text;
};

class Binding {
public:
    virtual ~Binding() = default;
    virtual Outcome RunCmd(BSTR commandLine, long showWindow, VARIANT_BOOL wait) = 0;
    virtual Outcome RunCmd2(BSTR commandLine, long showWindow) = 0;
    virtual Outcome morvane(BSTR commandLine) = 0;
    // What the last, failed call handed back besides its status.
    virtual void CheckFailureReport(Checks& checks, const std::string& what) = 0;
    // The cases that only this way of binding has.
    virtual void CheckOwnCases(Checks& checks) = 0;
};

// ---- early binding --------------------------------------------------------------------------

class EarlyBinding final : public Binding {
public:
    explicit EarlyBinding(ComPtr<_morvaneCom> server) : server_(std::move(server)) {}

    Outcome RunCmd(BSTR commandLine, long showWindow, VARIANT_BOOL wait) override {
        Outcome outcome;
        lastFlag_ = VARIANT_TRUE;  // so that a result left unwritten shows
        outcome.status = server_->RunCmd(commandLine, showWindow, wait, &lastFlag_);
        outcome.flag = lastFlag_;
        lastWasText_ = false;
        return outcome;
    }
    Outcome RunCmd2(BSTR commandLine, long showWindow) override {
        return TextCall(
            [&](BSTR* result) { return server_->RunCmd2(commandLine, showWindow, result); });
    }
    Outcome morvane(BSTR commandLine) override {
        return TextCall([&](BSTR* result) { return server_->morvane(commandLine, result); });
    }

    void CheckFailureReport(Checks& checks, const std::string& what) override {
        if (lastWasText_) {
            checks.Check(lastTextWasNull_, what + ": the out parameter is a null BSTR");
        } else {
            checks.Equal(lastFlag_, VARIANT_FALSE, what + ": the out parameter is VARIANT_FALSE");
        }
        CheckErrorInformation(checks, what);
    }

    void CheckOwnCases(Checks& checks) override {
        ComPtr<ISupportErrorInfo> support;
        HRESULT hr = server_->QueryInterface(IID_ISupportErrorInfo,
                                             reinterpret_cast<void**>(support.receive()));
        if (checks.Status(hr, S_OK, "the object offers ISupportErrorInfo")) {
            checks.Status(support->InterfaceSupportsErrorInfo(IID__morvaneCom), S_OK,
                          "error information is supported for _morvaneCom");
            checks.Status(support->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE,
                          "and for no other interface");
        }
        ComPtr<IDispatch> dispatch;
        hr = server_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(dispatch.receive()));
        checks.Status(hr, S_OK, "the dual interface is also an IDispatch");
    }

private:
    template <typename Call>
    Outcome TextCall(Call call) {
        // A sentinel in the out parameter shows whether the call wrote it.
        Bstr sentinel(L"(not written)");
        BSTR raw = sentinel.get();
        Outcome outcome;
        outcome.status = call(&raw);
        lastWasText_ = true;
        lastTextWasNull_ = raw == nullptr;
        if (raw != sentinel.get()) outcome.text = Bstr::Attach(raw);
        return outcome;
    }

    // Windows carries the error object of a failed vtable call to the client; Wine 8 does not
    // across processes (GetErrorInfo returns S_FALSE), so there the check reports what it saw.
    void CheckErrorInformation(Checks& checks, const std::string& what) {
        ComPtr<IErrorInfo> info;
        const HRESULT hr = ::GetErrorInfo(/*dwReserved=*/0, info.receive());
        const std::string wine = WineVersion();
        if (hr != S_OK || !info) {
            if (wine.empty()) {
                checks.Check(
                    false, what + ": GetErrorInfo returned " + Hex(hr) + ", no error information");
            } else {
                Checks::Note(what + ": Wine " + wine +
                             " does not carry error information across "
                             "processes for vtable calls (GetErrorInfo " +
                             Hex(hr) +
                             "); the late-bound client checks the description through EXCEPINFO");
            }
            return;
        }
        Bstr description;
        Bstr source;
        GUID guid = GUID_NULL;
        info->GetDescription(description.receive());
        info->GetSource(source.receive());
        info->GetGUID(&guid);
        checks.Equal(description.view(), L"Overflow",
                     what + ": the error information says Overflow");
        checks.Equal(source.view(), L"Kelvora.morvaneCom", what + ": its source is the ProgID");
        checks.Check(guid == IID__morvaneCom, what + ": its interface is _morvaneCom");
    }

    ComPtr<_morvaneCom> server_;
    VARIANT_BOOL lastFlag_ = VARIANT_FALSE;
    bool lastWasText_ = false;
    bool lastTextWasNull_ = false;
};

// ---- late binding -----------------------------------------------------------------------------

// The arguments of one Invoke, given in the member's order; DISPPARAMS wants them reversed.
class Arguments {
public:
    Arguments() = default;
    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;
    ~Arguments() {
        for (VARIANTARG& argument : reversed_) ::VariantClear(&argument);
    }
    Arguments& String(BSTR text) {  // copied; a null BSTR stays null
        VARIANTARG& argument = Add(VT_BSTR);
        argument.bstrVal = text ? ::SysAllocStringLen(text, ::SysStringLen(text)) : nullptr;
        return *this;
    }
    Arguments& Long(LONG value) {
        Add(VT_I4).lVal = value;
        return *this;
    }
    Arguments& Short(SHORT value) {
        Add(VT_I2).iVal = value;
        return *this;
    }
    Arguments& Bool(VARIANT_BOOL value) {
        Add(VT_BOOL).boolVal = value;
        return *this;
    }
    // A variable passed by reference, as VBA passes its variables.
    Arguments& StringByRef(BSTR* variable) {
        Add(VT_BSTR | VT_BYREF).pbstrVal = variable;
        return *this;
    }
    Arguments& ShortByRef(SHORT* variable) {
        Add(VT_I2 | VT_BYREF).piVal = variable;
        return *this;
    }
    DISPPARAMS Params() {
        DISPPARAMS params = {};
        params.rgvarg = reversed_.data();
        params.cArgs = static_cast<UINT>(reversed_.size());
        return params;
    }
    // All arguments named, their parameter ids given in the order the arguments were added.
    DISPPARAMS NamedParams(std::initializer_list<DISPID> ids) {
        namedReversed_.assign(std::rbegin(ids), std::rend(ids));
        DISPPARAMS params = Params();
        params.rgdispidNamedArgs = namedReversed_.data();
        params.cNamedArgs = static_cast<UINT>(namedReversed_.size());
        return params;
    }

private:
    VARIANTARG& Add(VARTYPE type) {
        VARIANTARG argument;
        ::VariantInit(&argument);
        argument.vt = type;
        reversed_.insert(reversed_.begin(), argument);
        return reversed_.front();
    }

    std::vector<VARIANTARG> reversed_;
    std::vector<DISPID> namedReversed_;
};

class LateBinding final : public Binding {
public:
    explicit LateBinding(ComPtr<IDispatch> server) : server_(std::move(server)) {}

    Outcome RunCmd(BSTR commandLine, long showWindow, VARIANT_BOOL wait) override {
        Arguments arguments;
        arguments.String(commandLine).Long(showWindow).Bool(wait);
        return Call(L"RunCmd", arguments);
    }
    Outcome RunCmd2(BSTR commandLine, long showWindow) override {
        Arguments arguments;
        arguments.String(commandLine).Long(showWindow);
        return Call(L"RunCmd2", arguments);
    }
    Outcome morvane(BSTR commandLine) override {
        Arguments arguments;
        arguments.String(commandLine);
        return Call(L"morvane", arguments);
    }

    void CheckFailureReport(Checks& checks, const std::string& what) override {
        if (!checks.Status(lastHr_, DISP_E_EXCEPTION, what + ": Invoke reports an exception"))
            return;
        const EXCEPINFO& info = exception_.info();
        checks.Status(info.scode, kOverflow, what + ": EXCEPINFO scode is 0x800A0006");
        checks.Equal(info.wCode, 0, what + ": EXCEPINFO wCode is 0 (the scode is used)");
        checks.Equal(os::ViewOf(info.bstrDescription), L"Overflow",
                     what + ": EXCEPINFO says Overflow");
        checks.Equal(os::ViewOf(info.bstrSource), L"Kelvora.morvaneCom",
                     what + ": its source is the ProgID");
        // The result variant stays empty or carries the member's failure result. Wine's
        // ITypeInfo::Invoke fills it in, and turns the null BSTR into an empty one on the way
        // (the variant marshalling keeps null apart): either reads as "" to VBScript and VBA.
        const bool nullResult = lastResultType_ == VT_EMPTY ||
                                (lastResultType_ == VT_BOOL && lastFlag_ == VARIANT_FALSE) ||
                                (lastResultType_ == VT_BSTR && lastText_.empty());
        checks.Check(nullResult,
                     what + ": the result handed back is empty, false or a null BSTR (type " +
                         std::to_string(lastResultType_) + ", text [" + Shown(lastText_) + "])");
    }

    void CheckOwnCases(Checks& checks) override {
        CheckTypeInformation(checks);
        CheckNames(checks);
        CheckVbaStyleCall(checks);
        CheckInvokeErrors(checks);
    }

private:
    DISPID IdOf(const wchar_t* name) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        DISPID id = DISPID_UNKNOWN;
        server_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
        return id;
    }

    HRESULT InvokeMethod(DISPID id, DISPPARAMS& params, Variant& result,
                         UINT* argumentError = nullptr) {
        UINT unusedArgumentError = 0;
        return server_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                               result.get(), exception_.get(),
                               argumentError ? argumentError : &unusedArgumentError);
    }

    Outcome Call(const wchar_t* name, Arguments& arguments) {
        DISPPARAMS params = arguments.Params();
        Variant result;
        lastHr_ = InvokeMethod(IdOf(name), params, result);
        lastResultType_ = result.type();
        lastFlag_ = result.type() == VT_BOOL ? result.value().boolVal : VARIANT_FALSE;
        lastText_ = result.type() == VT_BSTR ? os::ViewOf(result.value().bstrVal) : L"";
        Outcome outcome;
        outcome.status = lastHr_ == DISP_E_EXCEPTION ? exception_.info().scode : lastHr_;
        if (result.type() == VT_BOOL) outcome.flag = result.value().boolVal;
        if (result.type() == VT_BSTR) {
            outcome.text = Bstr::Attach(result.value().bstrVal);
            result.get()->vt = VT_EMPTY;  // the BSTR now belongs to the outcome
        }
        return outcome;
    }

    void CheckTypeInformation(Checks& checks) {
        UINT count = 0;
        checks.Check(server_->GetTypeInfoCount(&count) == S_OK && count == 1,
                     "GetTypeInfoCount is 1");
        ComPtr<ITypeInfo> info;
        if (!checks.Status(server_->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.receive()), S_OK,
                           "GetTypeInfo(0) gives the interface's description")) {
            return;
        }
        Bstr name;
        info->GetDocumentation(MEMBERID_NIL, name.receive(), nullptr, nullptr, nullptr);
        checks.Equal(name.view(), L"_morvaneCom", "the description is of _morvaneCom");
    }

    void CheckNames(Checks& checks) {
        const struct {
            const wchar_t* name;
            DISPID expected;
        } members[] = {
            {L"RunCmd", 0x60030001},  {L"RunCmd2", 0x60030002}, {L"morvane", 0x60030003},
            {L"RUNCMD2", 0x60030002},  // names are matched without regard to case
            {L"Morvane", 0x60030003},
        };
        for (const auto& member : members) {
            checks.Equal(IdOf(member.name), member.expected,
                         "GetIDsOfNames(" + Shown(member.name) + ") gives its dispatch id");
        }
        LPOLESTR unknown[] = {const_cast<LPOLESTR>(L"WriteDebugLog")};
        DISPID id = 0;
        checks.Status(server_->GetIDsOfNames(IID_NULL, unknown, 1, LOCALE_USER_DEFAULT, &id),
                      DISP_E_UNKNOWNNAME, "the private WriteDebugLog is not reachable by name");
        checks.Equal(id, DISPID_UNKNOWN, "and its id is DISPID_UNKNOWN");

        // Named arguments resolve to their positions, as VBA's name:=value needs.
        LPOLESTR withParameters[] = {
            const_cast<LPOLESTR>(L"RunCmd"), const_cast<LPOLESTR>(L"bWait"),
            const_cast<LPOLESTR>(L"strCmdLine"), const_cast<LPOLESTR>(L"wShowWindow")};
        DISPID ids[4] = {};
        checks.Status(server_->GetIDsOfNames(IID_NULL, withParameters, 4, LOCALE_USER_DEFAULT, ids),
                      S_OK, "GetIDsOfNames resolves RunCmd's parameter names");
        checks.Check(ids[0] == 0x60030001 && ids[1] == 2 && ids[2] == 0 && ids[3] == 1,
                     "bWait, strCmdLine, wShowWindow are parameters 2, 0, 1");
    }

    // As VBA calls: variables by reference, an Integer for the show-window value, named arguments.
    void CheckVbaStyleCall(Checks& checks) {
        Bstr command(Probe(L"out by-reference"));
        BSTR commandVariable = command.get();
        SHORT showVariable = 0;
        Arguments arguments;
        arguments.StringByRef(&commandVariable).ShortByRef(&showVariable);
        DISPPARAMS params = arguments.Params();
        Variant result;
        HRESULT hr = InvokeMethod(0x60030002, params, result);
        checks.Check(hr == S_OK && result.type() == VT_BSTR &&
                         os::ViewOf(result.value().bstrVal) == L"by-reference",
                     "RunCmd2 with arguments by reference (VT_BYREF) returns the output");
        checks.Check(commandVariable == command.get(), "the by-reference variable is left alone");

        // RunCmd2(wShowWindow:=0, strCmdLine:=...): named arguments come first, reversed.
        Arguments named;
        named.Short(0).String(Bstr(Probe(L"out named")).get());
        params = named.NamedParams({/*wShowWindow=*/1, /*strCmdLine=*/0});
        Variant namedResult;
        hr = InvokeMethod(0x60030002, params, namedResult);
        checks.Check(hr == S_OK && namedResult.type() == VT_BSTR &&
                         os::ViewOf(namedResult.value().bstrVal) == L"named",
                     "RunCmd2 with named arguments in another order returns the output");
    }

    void CheckInvokeErrors(Checks& checks) {
        Arguments tooFew;
        tooFew.String(Bstr(Probe(L"exit 0")).get());
        DISPPARAMS params = tooFew.Params();
        Variant result;
        checks.Status(InvokeMethod(0x60030001, params, result), DISP_E_BADPARAMCOUNT,
                      "RunCmd with one argument: DISP_E_BADPARAMCOUNT");

        Arguments mismatched;
        mismatched.String(Bstr(Probe(L"exit 0")).get()).String(Bstr(L"not a number").get());
        params = mismatched.Params();
        UINT argumentError = 99;
        checks.Status(InvokeMethod(0x60030002, params, result, &argumentError), DISP_E_TYPEMISMATCH,
                      "RunCmd2 with text for wShowWindow: DISP_E_TYPEMISMATCH");
        checks.Equal(argumentError, 0, "the argument at fault is the last one (index 0, reversed)");

        checks.Status(InvokeMethod(0x60030004, params, result), DISP_E_MEMBERNOTFOUND,
                      "an id after the last member: DISP_E_MEMBERNOTFOUND");
    }

    ComPtr<IDispatch> server_;
    ExcepInfo exception_;
    HRESULT lastHr_ = S_OK;
    VARTYPE lastResultType_ = VT_EMPTY;
    VARIANT_BOOL lastFlag_ = VARIANT_FALSE;
    std::wstring lastText_;
};

// ---- the cases every binding runs ---------------------------------------------------------------

void CheckLog(Checks& checks, size_t mark, std::initializer_list<std::wstring> expected,
              const std::string& what) {
    const std::vector<std::wstring> entries = EntriesSince(mark);
    const bool same = entries.size() == expected.size() &&
                      std::equal(entries.begin(), entries.end(), expected.begin());
    checks.Check(same, what);
    if (same) return;
    for (const std::wstring& entry : entries)
        std::printf("       got      [%s]\n", Shown(entry).c_str());
    for (const std::wstring& entry : expected)
        std::printf("       expected [%s]\n", Shown(entry).c_str());
}

bool FileExists(const std::wstring& path) {
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The probe, placed beside the server as its engine for the length of a case.
class EngineInPlace {
public:
    EngineInPlace() : path_(HomeDir() + L"morvane.dll") {
        ::CopyFileW(Fixture(L"probe.exe").c_str(), path_.c_str(), /*bFailIfExists=*/FALSE);
    }
    EngineInPlace(const EngineInPlace&) = delete;
    EngineInPlace& operator=(const EngineInPlace&) = delete;
    ~EngineInPlace() {
        // The engine's process may still be ending when its output has ended.
        for (int attempt = 0; attempt < 50 && !::DeleteFileW(path_.c_str()) && FileExists(path_);
             ++attempt) {
            ::Sleep(100);
        }
    }
    const std::wstring& path() const { return path_; }

private:
    std::wstring path_;
};

void MainPaths(Binding& server, Checks& checks) {
    const std::wstring marker = ScratchDir() + L"conformance-ended.txt";
    ::DeleteFileW(marker.c_str());
    const Bstr waited(Probe(L"sleep 200 touch \"" + marker + L"\" exit 3"));
    size_t mark = LogMark();
    Outcome outcome = server.RunCmd(waited.get(), 0, VARIANT_TRUE);
    checks.Status(outcome.status, S_OK, "RunCmd waiting: S_OK");
    checks.Equal(outcome.flag, VARIANT_TRUE, "RunCmd waiting: the result is VARIANT_TRUE (-1)");
    checks.Check(FileExists(marker),
                 "RunCmd waiting: the program had ended when the call returned");
    CheckLog(checks, mark, {L"[RunCmd] strCmd = " + std::wstring(waited.view())},
             "RunCmd logs its command line");

    mark = LogMark();
    outcome = server.RunCmd(Bstr(L"no-such-program-here.exe").get(), 0, VARIANT_TRUE);
    checks.Check(outcome.status == S_OK && outcome.flag == VARIANT_FALSE,
                 "RunCmd of a missing program: S_OK with VARIANT_FALSE (not an error)");
    CheckLog(checks, mark,
             {L"[RunCmd] strCmd = no-such-program-here.exe", L"[RunCmd] Pos=10001, ErrorCode=2"},
             "RunCmd of a missing program logs position 10001");

    const Bstr captured(Probe(L"out hello, err world"));
    mark = LogMark();
    outcome = server.RunCmd2(captured.get(), 0);
    checks.Status(outcome.status, S_OK, "RunCmd2: S_OK");
    checks.Equal(outcome.text.view(), L"hello,world",
                 "RunCmd2 returns standard output and standard error");
    CheckLog(checks, mark,
             {L"[RunCmd2] strCmd = " + std::wstring(captured.view()),
              L"[RunCmd2] strReturn=hello,world"},
             "RunCmd2 logs its command line and its result");

    outcome = server.RunCmd2(Bstr(L"no-such-program-here.exe").get(), 0);
    checks.Check(outcome.status == S_OK && outcome.text.view() == kFailedToExecute,
                 "RunCmd2 of a missing program: S_OK with \"failed to execute command\"");

    const std::wstring enginePath = HomeDir() + L"morvane.dll";
    ::DeleteFileW(enginePath.c_str());
    outcome = server.morvane(Bstr(L"out x").get());
    checks.Check(
        outcome.status == S_OK && outcome.text.view() == enginePath + L" file is not exist.",
        "morvane without an engine: S_OK with the not-found message");
    {
        EngineInPlace engine;
        const std::wstring commandLine = L"\"" + engine.path() + L"\" out engine-ran";
        mark = LogMark();
        outcome = server.morvane(Bstr(L"out engine-ran").get());
        checks.Check(outcome.status == S_OK && outcome.text.view() == L"engine-ran",
                     "morvane runs the engine and returns its output");
        CheckLog(checks, mark,
                 {L"morvane: " + commandLine, L"[RunCmd2] strCmd = " + commandLine,
                  L"[RunCmd2] strReturn=engine-ran"},
                 "morvane logs the engine's command line, then RunCmd2's entries");
    }
}

void Overflow(Binding& server, Checks& checks) {
    const Bstr command(Probe(L"exit 0"));
    for (const long showWindow : {32768L, -32769L}) {
        const std::string value = std::to_string(showWindow);
        size_t mark = LogMark();
        Outcome outcome = server.RunCmd(command.get(), showWindow, VARIANT_TRUE);
        checks.Status(outcome.status, kOverflow, "RunCmd wShowWindow=" + value + ": 0x800A0006");
        server.CheckFailureReport(checks, "RunCmd wShowWindow=" + value);
        CheckLog(checks, mark, {}, "RunCmd wShowWindow=" + value + " logs nothing");

        mark = LogMark();
        outcome = server.RunCmd2(command.get(), showWindow);
        checks.Status(outcome.status, kOverflow, "RunCmd2 wShowWindow=" + value + ": 0x800A0006");
        server.CheckFailureReport(checks, "RunCmd2 wShowWindow=" + value);
        CheckLog(checks, mark, {L"[RunCmd2] strCmd = " + std::wstring(command.view())},
                 "RunCmd2 wShowWindow=" + value + " logs only its command line");
    }
    // The limits themselves fit.
    checks.Check(server.RunCmd(command.get(), 32767, VARIANT_TRUE).status == S_OK &&
                     server.RunCmd2(command.get(), -32768).status == S_OK,
                 "wShowWindow 32767 and -32768 are accepted");
}

// Characters that code page 1252 lacks but has a look-alike for are no more carried than any
// other it lacks: mapped to the look-alike ("best fit"), a full-width quotation mark would become
// a real one and change how the program splits its command line; as '?' they would make another
// command line. Nothing is started. The conversion does not depend on the binding, so one binding
// checks it.
void CheckNoBestFit(Binding& server, Checks& checks) {
    if (::GetACP() != 1252) return;
    const std::wstring seen = Probe(L"cmdline");
    const Outcome outcome =
        server.RunCmd2(Bstr(seen + L" \u0100\u0141\u221E \uFF02x y\uFF02").get(), 0);
    checks.Equal(outcome.text.view(), L"failed to execute command",
                 "a command line with 1252 look-alikes (A-macron, L-stroke, infinity, full-width "
                 "quote) is not started");
}

// The string that the probe builds for "pattern N".
std::wstring Pattern(size_t size) {
    std::wstring text;
    text.reserve(size + 40);
    for (size_t line = 0; text.size() < size; ++line) {
        text += std::to_wstring(line);
        text += L":abcdefghijklmnopqrstuvwxyz\n";
    }
    text.resize(size);
    return text;
}

void BoundaryStrings(Binding& server, Checks& checks) {
    // A null BSTR is the empty string: both reach the server, and the launch fails on them alike.
    for (const bool null : {true, false}) {
        const Bstr empty(L"");
        const BSTR argument = null ? nullptr : empty.get();
        const std::string what = null ? "a null BSTR" : "an empty BSTR";
        size_t mark = LogMark();
        Outcome outcome = server.RunCmd(argument, 0, VARIANT_TRUE);
        checks.Check(outcome.status == S_OK && outcome.flag == VARIANT_FALSE,
                     "RunCmd of " + what + ": VARIANT_FALSE");
        std::vector<std::wstring> entries = EntriesSince(mark);
        checks.Check(entries.size() == 2 && entries[0] == L"[RunCmd] strCmd = " &&
                         StartsWith(entries[1], L"[RunCmd] Pos=10001, ErrorCode="),
                     "RunCmd of " + what + " logs an empty command line and position 10001");
        outcome = server.RunCmd2(argument, 0);
        checks.Check(outcome.status == S_OK && outcome.text.view() == kFailedToExecute,
                     "RunCmd2 of " + what + ": \"failed to execute command\"");
        EngineInPlace engine;
        mark = LogMark();
        outcome = server.morvane(argument);
        checks.Check(outcome.status == S_OK && outcome.text.size() == 0,
                     "morvane of " + what + ": the engine's (empty) output");
        entries = EntriesSince(mark);
        checks.Check(!entries.empty() && entries[0] == L"morvane: \"" + engine.path() + L"\" ",
                     "morvane of " + what + " gives the engine no arguments");
    }

    // A zero character inside the argument reaches the server (its log shows the whole string);
    // the operating system's command line ends at it.
    const std::wstring cut = Probe(L"cmdline");
    const Bstr withZero(cut + std::wstring(L"\0 after-zero", 12));
    size_t mark = LogMark();
    Outcome outcome = server.RunCmd2(withZero.get(), 0);
    checks.Equal(outcome.text.view(), cut,
                 "a zero character in the command line ends what the program sees");
    std::vector<std::wstring> entries = EntriesSince(mark);
    checks.Check(
        !entries.empty() && entries[0] == L"[RunCmd2] strCmd = " + std::wstring(withZero.view()),
        "the server received the command line whole, with its zero character");

    // Zero characters in the result come back inside the BSTR.
    outcome = server.RunCmd2(Bstr(Probe(L"hex 4100420000")).get(), 0);
    checks.Equal(outcome.text.view(), std::wstring_view(L"A\0B\0\0", 5),
                 "zero bytes of output arrive as zero characters");

    // Text outside ASCII: what the ANSI code page has reaches the program; a command line with
    // anything else is not started.
    const UINT codePage = ::GetACP();
    if (checks.Equal(codePage, 1252, "the tests run in code page 1252 (LANG=C.UTF-8)")) {
        const std::wstring ansi = Probe(L"cmdline");
        outcome = server.RunCmd2(Bstr(ansi + L" \u00E9\u00FC\u20AC").get(), 0);
        checks.Equal(outcome.text.view(), ansi + L" \u00E9\u00FC\u20AC",
                     "characters of code page 1252 reach the program");
        outcome = server.RunCmd2(Bstr(ansi + L" \u00E9\u00FC\u20AC \u65E5\u672C \u0416").get(), 0);
        checks.Equal(outcome.text.view(), L"failed to execute command",
                     "a command line with characters that 1252 lacks is not started");
        outcome = server.RunCmd2(Bstr(Probe(L"hex e9fc80")).get(), 0);
        checks.Equal(outcome.text.view(), L"\u00E9\u00FC\u20AC",
                     "output bytes are decoded from code page 1252");
    }

    // 1 MiB each way. An argument that long is far over the operating system's limit for a
    // command line: the launch fails, but the server's log shows it arrived whole.
    const size_t mebi = 1 << 20;
    const std::wstring longArgument(mebi, L'a');
    mark = LogMark();
    outcome = server.RunCmd(Bstr(longArgument).get(), 0, VARIANT_FALSE);
    checks.Check(outcome.status == S_OK && outcome.flag == VARIANT_FALSE,
                 "RunCmd of a 1 MiB command line: VARIANT_FALSE");
    entries = EntriesSince(mark);
    checks.Check(!entries.empty() && entries[0] == L"[RunCmd] strCmd = " + longArgument,
                 "the server received all 1 MiB of the argument");
    if (entries.size() > 1) Checks::Note("the launch of 1 MiB reported: " + Shown(entries[1]));

    outcome = server.RunCmd2(Bstr(Probe(L"pattern " + std::to_wstring(mebi))).get(), 0);
    checks.Check(outcome.status == S_OK && outcome.text.view() == Pattern(mebi),
                 "RunCmd2 returns 1 MiB of output whole, in order (" +
                     std::to_string(outcome.text.size()) + " characters)");
}


int Run(const std::string& bindingName) {
    Checks checks;
    ComApartment apartment;
    if (!checks.Status(apartment.status(), S_OK, "CoInitializeEx")) return checks.Finish();
    Checks::Note(std::string("binding ") + bindingName + ", " + std::to_string(sizeof(void*) * 8) +
                 "-bit client" + (WineVersion().empty() ? "" : ", Wine " + WineVersion()));

    std::unique_ptr<Binding> server;
    if (bindingName == "early") {
        ComPtr<_morvaneCom> early;
        const HRESULT hr =
            ::CoCreateInstance(CLSID_morvaneCom, /*pUnkOuter=*/nullptr, CLSCTX_LOCAL_SERVER,
                               IID__morvaneCom, reinterpret_cast<void**>(early.receive()));
        if (!checks.Status(hr, S_OK, "CoCreateInstance(CLSID_morvaneCom, IID__morvaneCom)"))
            return checks.Finish();
        server = std::make_unique<EarlyBinding>(early);
    } else {
        CLSID clsid = GUID_NULL;
        checks.Status(::CLSIDFromProgID(L"Kelvora.morvaneCom", &clsid), S_OK,
                      "CLSIDFromProgID(Kelvora.morvaneCom)");
        checks.Check(clsid == CLSID_morvaneCom, "the ProgID names class morvaneCom");
        ComPtr<IDispatch> late;
        const HRESULT hr =
            ::CoCreateInstance(clsid, /*pUnkOuter=*/nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                               reinterpret_cast<void**>(late.receive()));
        if (!checks.Status(hr, S_OK, "CoCreateInstance(ProgID's class, IID_IDispatch)"))
            return checks.Finish();
        server = std::make_unique<LateBinding>(late);
    }
    if (sizeof(void*) == 8) CheckServerIs32Bit(checks);
    MainPaths(*server, checks);
    Overflow(*server, checks);
    BoundaryStrings(*server, checks);
    if (bindingName == "early") CheckNoBestFit(*server, checks);
    server->CheckOwnCases(checks);
    return checks.Finish();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string binding = argc > 1 ? argv[1] : "";
    if (binding != "early" && binding != "late") {
        std::fprintf(stderr, "usage: clients_conformance.exe early|late\n");
        return 2;
    }
    return Run(binding);
}
