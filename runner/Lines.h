#pragma once
// Decoded text split into lines as it arrives. A line ends at CR LF, LF or a lone CR (as .NET's
// ReadLine counts them), so that progress lines a program rewrites with CR come one by one. A CR
// that is the last character so far ends its line at once, without waiting to see whether an LF
// follows: an LF that then comes first still belongs to that line end and is dropped.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace runner {

class LineSplitter {
public:
    void Append(std::wstring_view text);
    // The next whole line without its line end; nothing until a line end has arrived.
    std::optional<std::wstring> NextLine();
    // Everything not yet taken (the last partial line, at the end); empties it.
    std::wstring TakeRest();
    bool Empty();
    // The last line end taken so far was a CR, as where the line in progress began.
    void StartAfterCr() { lfBelongsToCr_ = true; }
    // Gives the memory of the text already taken back (a reader at rest keeps only its place).
    void Trim();

private:
    void DropLfOfCr();
    void Compact();

    std::wstring text_;
    size_t start_ = 0;    // the first character not yet taken
    size_t scanned_ = 0;  // no line end before this
    bool lfBelongsToCr_ = false;
};

}  // namespace runner
