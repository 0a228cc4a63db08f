// The real operating system behind os::System.

#include "os/ChildCreation.h"
#include "os/Handle.h"
#include "os/System.h"

#include <cwchar>
#include <cwctype>

namespace os {

namespace {

// Serializes appends to one file across processes. Under Wine an append-only handle writes at
// the size the file had when the write began (fstat, then pwrite), so concurrent appends from two
// processes overwrite each other. A named mutex per path keeps entries whole; a writer that cannot
// get it within the limit writes anyway rather than lose the entry or hang the call.
class AppendLock {
public:
    AppendLock(System& system, const std::wstring& path)
        : mutex_(system, ::CreateMutexW(/*lpMutexAttributes=*/nullptr, /*bInitialOwner=*/FALSE,
                                        NameFor(path).c_str())) {
        if (!mutex_) return;
        const DWORD waited = ::WaitForSingleObject(mutex_.get(), 10000);
        owned_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    }
    ~AppendLock() {
        if (owned_) ::ReleaseMutex(mutex_.get());
    }
    AppendLock(const AppendLock&) = delete;
    AppendLock& operator=(const AppendLock&) = delete;

private:
    // Object names are limited to MAX_PATH characters: a hash of the path keeps any path short.
    static std::wstring NameFor(const std::wstring& path) {
        unsigned long long hash = 14695981039346656037ull;  // 64-bit FNV-1a
        for (wchar_t c : path) {
            hash = (hash ^ static_cast<unsigned long long>(::towlower(c))) * 1099511628211ull;
        }
        wchar_t name[64];
        ::swprintf(name, 64, L"Local\\morvaneCom-append-%016llx", hash);
        return name;
    }
    Handle mutex_;
    bool owned_ = false;
};

class WinSystem final : public System {
public:
    BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine,
                        LPSECURITY_ATTRIBUTES processAttributes,
                        LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                        DWORD creationFlags, LPVOID environment, LPCSTR currentDirectory,
                        LPSTARTUPINFOA startupInfo,
                        LPPROCESS_INFORMATION processInformation) override {
        // The child gets the server's own error mode, never the one the second class raises
        // around its creations, and none of the second class's pipe ends (os/ChildCreation.h).
        BOOL created = FALSE;
        DWORD error = ERROR_SUCCESS;
        {
            const ChildCreationLock lock;
            created = ::CreateProcessA(applicationName, commandLine, processAttributes,
                                       threadAttributes, inheritHandles, creationFlags,
                                       environment, currentDirectory, startupInfo,
                                       processInformation);
            error = ::GetLastError();
        }
        ::SetLastError(error);  // as the call left it, whatever the unlock did
        return created;
    }
    DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) override {
        return ::WaitForSingleObject(handle, milliseconds);
    }
    BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) override {
        return ::GetExitCodeProcess(process, exitCode);
    }
    BOOL CloseHandle(HANDLE handle) override { return ::CloseHandle(handle); }
    DWORD GetLastError() override { return ::GetLastError(); }

    BOOL CreatePipe(PHANDLE readEnd, PHANDLE writeEnd, LPSECURITY_ATTRIBUTES attributes,
                    DWORD size) override {
        return ::CreatePipe(readEnd, writeEnd, attributes, size);
    }
    BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead) override {
        return ::ReadFile(file, buffer, bytesToRead, bytesRead, /*lpOverlapped=*/nullptr);
    }
    BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags) override {
        return ::SetHandleInformation(handle, mask, flags);
    }

    void PumpMessages() override {
        MSG message;
        bool quitSeen = false;
        WPARAM exitCode = 0;
        while (::PeekMessageW(&message, /*hWnd=*/nullptr, /*wMsgFilterMin=*/0,
                              /*wMsgFilterMax=*/0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                // Taken out of the queue here, so it must go back for the main loop to end.
                quitSeen = true;
                exitCode = message.wParam;
                continue;
            }
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        if (quitSeen) ::PostQuitMessage(static_cast<int>(exitCode));
    }

    std::wstring ModulePath() override {
        std::wstring path(MAX_PATH, L'\0');
        for (;;) {
            const DWORD length = ::GetModuleFileNameW(/*hModule=*/nullptr, path.data(),
                                                      static_cast<DWORD>(path.size()));
            if (length < path.size()) {
                path.resize(length);
                return path;
            }
            path.resize(path.size() * 2);  // truncated: try again with room to spare
        }
    }

    bool FileExists(const std::wstring& path) override {
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES &&
               (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    }

    bool AppendToFile(const std::wstring& path, const char* data, size_t size) override {
        // FILE_APPEND_DATA alone makes every write land at the current end of the file, so
        // entries from several processes never overwrite one another.
        const HANDLE opened = ::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE,
                                            /*lpSecurityAttributes=*/nullptr, OPEN_ALWAYS,
                                            FILE_ATTRIBUTE_NORMAL, /*hTemplateFile=*/nullptr);
        if (opened == INVALID_HANDLE_VALUE) return false;
        Handle file(*this, opened);
        const AppendLock lock(*this, path);
        while (size > 0) {
            const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
            DWORD written = 0;
            if (!::WriteFile(file.get(), data, chunk, &written, /*lpOverlapped=*/nullptr) ||
                written == 0) {
                return false;
            }
            data += written;
            size -= written;
        }
        return file.Close() != FALSE;
    }

    DATE LocalNow() override {
        SYSTEMTIME now;
        ::GetLocalTime(&now);
        now.wMilliseconds = 0;  // the log shows whole seconds
        DATE date = 0;
        ::SystemTimeToVariantTime(&now, &date);
        return date;
    }

    UINT AnsiCodePage() override { return ::GetACP(); }
};

}  // namespace

System& RealSystem() {
    static WinSystem system;
    return system;
}

}  // namespace os
