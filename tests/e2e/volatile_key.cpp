// volatile_key.exe HKLM|HKCU SUBKEY
// Creates the key as a volatile one (REG_OPTION_VOLATILE, which reg.exe cannot do): no stable
// key can then be created below it, which makes a registration that needs one fail for real.
// Exits with 0 when the key is there and volatile, 1 when it cannot be made, 2 for a wrong
// command line.

#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3 || (std::wcscmp(argv[1], L"HKLM") != 0 && std::wcscmp(argv[1], L"HKCU") != 0)) {
        std::fprintf(stderr, "usage: volatile_key.exe HKLM|HKCU SUBKEY\n");
        return 2;
    }
    const HKEY root = std::wcscmp(argv[1], L"HKLM") == 0 ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    HKEY key = nullptr;
    DWORD disposition = 0;
    const LONG status = ::RegCreateKeyExW(root, argv[2], /*Reserved=*/0, /*lpClass=*/nullptr,
                                          REG_OPTION_VOLATILE, KEY_WRITE,
                                          /*lpSecurityAttributes=*/nullptr, &key, &disposition);
    if (status != ERROR_SUCCESS) {
        std::fprintf(stderr, "volatile_key.exe: RegCreateKeyExW failed with %ld\n", status);
        return 1;
    }
    ::RegCloseKey(key);
    if (disposition != REG_CREATED_NEW_KEY) {
        std::fprintf(stderr, "volatile_key.exe: the key existed already (it may not be volatile)\n");
        return 1;
    }
    return 0;
}
