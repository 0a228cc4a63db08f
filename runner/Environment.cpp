#include "runner/Environment.h"

#include "runner/Runner.h"

#include <algorithm>
#include <climits>
#include <new>
#include <string_view>

namespace runner {

namespace {

RunFailure BadEntry(size_t index, std::wstring_view what) {
    // The entry itself stays out of the description: its value may be a secret.
    return RunFailure::InvalidArgument(L"Invalid procedure call or argument: element " +
                                       std::to_wstring(index) + L" of the Environment array " +
                                       std::wstring(what));
}

// Up to the first "=" after the first character, so that a drive entry ("=C:=C:\dir") is named
// "=C:". An entry without a value is all name.
std::wstring_view NameOf(std::wstring_view entry) { return entry.substr(0, entry.find(L'=', 1)); }

int OrdinalIgnoringCase(os::ProcessApi& system, std::wstring_view first,
                        std::wstring_view second) {
    if (first.size() > INT_MAX || second.size() > INT_MAX) throw std::bad_alloc();
    return system.CompareStringOrdinal(first.data(), static_cast<int>(first.size()),
                                       second.data(), static_cast<int>(second.size()),
                                       /*bIgnoreCase=*/TRUE);
}

// Owns the copy GetEnvironmentStringsW makes.
class ServerEnvironment {
public:
    explicit ServerEnvironment(os::ProcessApi& system)
        : system_(system), block_(system.GetEnvironmentStringsW()) {
        if (!block_) throw RunFailure::FromWin32(system, system.GetLastError());
    }
    ~ServerEnvironment() { system_.FreeEnvironmentStringsW(block_); }
    ServerEnvironment(const ServerEnvironment&) = delete;
    ServerEnvironment& operator=(const ServerEnvironment&) = delete;

    // One string per entry, up to the empty string that ends the block.
    std::vector<std::wstring> Entries() const {
        std::vector<std::wstring> entries;
        for (const wchar_t* at = block_; *at != L'\0';) {
            const std::wstring_view entry(at);
            entries.emplace_back(entry);
            at += entry.size() + 1;
        }
        return entries;
    }

private:
    os::ProcessApi& system_;
    LPWCH block_;
};

void Apply(os::ProcessApi& system, std::vector<std::wstring>& environment,
           const std::wstring& entry) {
    const std::wstring_view name = NameOf(entry);
    environment.erase(std::remove_if(environment.begin(), environment.end(),
                                     [&](const std::wstring& existing) {
                                         return OrdinalIgnoringCase(system, NameOf(existing),
                                                                    name) == CSTR_EQUAL;
                                     }),
                      environment.end());
    if (entry.size() > name.size() + 1) environment.push_back(entry);  // "NAME=" removes it
}

std::wstring Joined(const std::vector<std::wstring>& environment) {
    std::wstring block;
    for (const std::wstring& entry : environment) block.append(entry).push_back(L'\0');
    if (block.empty()) block.push_back(L'\0');  // an empty block still ends with two zeros
    block.push_back(L'\0');
    return block;
}

}  // namespace

void CheckEnvironment(const std::vector<std::wstring>& entries) {
    for (size_t index = 0; index < entries.size(); ++index) {
        const std::wstring& entry = entries[index];
        const size_t equals = entry.find(L'=');
        if (equals == std::wstring::npos) throw BadEntry(index, L"is not NAME=value: no \"=\"");
        if (equals == 0) throw BadEntry(index, L"has an empty name");
        // A zero character would end the entry early inside the block.
        if (entry.find(L'\0') != std::wstring::npos) {
            throw BadEntry(index, L"holds a zero character");
        }
    }
}

std::wstring EnvironmentBlock(os::ProcessApi& system, const std::vector<std::wstring>& entries) {
    try {
        std::vector<std::wstring> environment = ServerEnvironment(system).Entries();
        for (const std::wstring& entry : entries) Apply(system, environment, entry);
        std::stable_sort(environment.begin(), environment.end(),
                         [&](const std::wstring& first, const std::wstring& second) {
                             return OrdinalIgnoringCase(system, NameOf(first), NameOf(second)) ==
                                    CSTR_LESS_THAN;
                         });
        return Joined(environment);
    } catch (const std::bad_alloc&) {
        throw RunFailure::OutOfMemory();
    }
}

std::wstring EnvironmentNames(const std::vector<std::wstring>& entries) {
    std::wstring names;
    for (const std::wstring& entry : entries) {
        const size_t equals = entry.find(L'=');
        if (equals == 0 || equals == std::wstring::npos) continue;  // malformed: no name to tell
        if (!names.empty()) names.append(L", ");
        names.append(entry, 0, equals);
    }
    return names;
}

}  // namespace runner
