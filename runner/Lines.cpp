#include "runner/Lines.h"

#include <algorithm>

namespace runner {

namespace {
// Taken text is given back once it is this long and more than half of what is held.
constexpr size_t kCompactAt = 64 * 1024;
}  // namespace

void LineSplitter::Append(std::wstring_view text) { text_.append(text); }

void LineSplitter::DropLfOfCr() {
    if (!lfBelongsToCr_ || start_ == text_.size()) return;
    if (text_[start_] == L'\n') ++start_;
    lfBelongsToCr_ = false;
}

std::optional<std::wstring> LineSplitter::NextLine() {
    DropLfOfCr();
    const size_t end = text_.find_first_of(L"\r\n", std::max(start_, scanned_));
    if (end == std::wstring::npos) {
        scanned_ = text_.size();  // a long line arriving in pieces is scanned once
        return std::nullopt;
    }
    std::wstring line = text_.substr(start_, end - start_);
    size_t next = end + 1;
    if (text_[end] == L'\r') {
        if (next == text_.size()) {
            lfBelongsToCr_ = true;
        } else if (text_[next] == L'\n') {
            ++next;
        }
    }
    start_ = scanned_ = next;
    Compact();
    return line;
}

std::wstring LineSplitter::TakeRest() {
    DropLfOfCr();
    std::wstring rest = text_.substr(start_);
    text_.clear();
    start_ = scanned_ = 0;
    return rest;
}

bool LineSplitter::Empty() {
    DropLfOfCr();
    return start_ == text_.size();
}

void LineSplitter::Trim() {
    text_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
    text_.shrink_to_fit();
}

void LineSplitter::Compact() {
    if (start_ == text_.size()) {
        text_.clear();
        start_ = scanned_ = 0;
    } else if (start_ >= kCompactAt && start_ * 2 > text_.size()) {
        text_.erase(0, start_);
        scanned_ -= start_;
        start_ = 0;
    }
}

}  // namespace runner
