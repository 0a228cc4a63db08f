// An argument list as one command line, quoted for the C runtime's parser ("Parsing C
// Command-Line Arguments" in Microsoft's C runtime documentation):
//   - arguments are separated by spaces or tabs; a double quote starts or ends a quoted part;
//   - 2n backslashes before a quote give n backslashes and the quote delimits;
//   - 2n+1 backslashes before a quote give n backslashes and a literal quote;
//   - backslashes not followed by a quote are literal.
// The program name (argv[0]) is parsed by simpler rules: quotes delimit, backslashes are
// literal, so it is quoted but never escaped.

#include "runner/Runner.h"

#include <cwctype>

namespace runner {

namespace {

bool NeedsQuotes(std::wstring_view argument) {
    return argument.empty() || argument.find_first_of(L" \t") != std::wstring_view::npos;
}

void AppendArgument(std::wstring& commandLine, std::wstring_view argument) {
    const bool quoted = NeedsQuotes(argument);
    if (quoted) commandLine += L'"';
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote itself escaped.
        const size_t count = c == L'"' ? backslashes * 2 + 1 : backslashes;
        commandLine.append(count, L'\\');
        commandLine += c;
        backslashes = 0;
    }
    // Before the closing quote they are doubled too, so that it stays a delimiter.
    commandLine.append(quoted ? backslashes * 2 : backslashes, L'\\');
    if (quoted) commandLine += L'"';
}

// The file name Windows opens: the last component without the trailing dots and spaces that
// the file system drops, and without the name of the default data stream.
std::wstring EffectiveFileName(std::wstring_view program) {
    const size_t separator = program.find_last_of(L"\\/");
    std::wstring name(separator == std::wstring_view::npos ? program : program.substr(separator + 1));
    for (auto& c : name) c = static_cast<wchar_t>(std::towlower(c));
    constexpr std::wstring_view kDataStream = L"::$data";
    for (bool changed = true; changed;) {
        changed = false;
        while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) {
            name.pop_back();
            changed = true;
        }
        if (name.size() >= kDataStream.size() &&
            name.compare(name.size() - kDataStream.size(), kDataStream.size(), kDataStream) == 0) {
            name.resize(name.size() - kDataStream.size());
            changed = true;
        }
    }
    return name;
}

bool EndsWith(const std::wstring& text, std::wstring_view tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

void CheckProgram(std::wstring_view program) {
    if (program.empty()) {
        throw RunFailure::InvalidArgument(
            L"Invalid procedure call or argument: the program (the first element) is empty");
    }
    if (program.find(L'"') != std::wstring_view::npos) {
        throw RunFailure::InvalidArgument(
            L"Invalid procedure call or argument: the program's name cannot contain a quote");
    }
    const std::wstring name = EffectiveFileName(program);
    if (EndsWith(name, L".bat") || EndsWith(name, L".cmd")) {
        throw RunFailure::InvalidArgument(
            L"Invalid procedure call or argument: a batch file cannot be given its arguments "
            L"safely as an array; pass a command line instead");
    }
}

}  // namespace

std::wstring CommandLineFromArguments(const std::vector<std::wstring>& arguments) {
    if (arguments.empty()) {
        throw RunFailure::InvalidArgument(
            L"Invalid procedure call or argument: the array of arguments is empty");
    }
    const std::wstring& program = arguments.front();
    CheckProgram(program);
    std::wstring commandLine;
    if (NeedsQuotes(program)) {
        commandLine.append(L"\"").append(program).append(L"\"");
    } else {
        commandLine = program;
    }
    for (size_t i = 1; i < arguments.size(); ++i) {
        commandLine += L' ';
        AppendArgument(commandLine, arguments[i]);
    }
    return commandLine;
}

}  // namespace runner
