// Reads of single registry values the program only looks at (the theme, where a
// runtime is installed); the registry tool has its own store.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace fernlight::win {

// The REG_DWORD value called name under root\subkey; none when the key or the
// value is missing or the value is of another type. view adds KEY_WOW64_32KEY or
// KEY_WOW64_64KEY.
std::optional<DWORD> RegistryDword(HKEY root, const wchar_t* subkey, const wchar_t* name, REGSAM view = 0);

// The REG_SZ value called name under root\subkey, up to its first NUL; empty
// when the key or the value is missing, empty or of another type.
std::wstring RegistryString(HKEY root, const wchar_t* subkey, const wchar_t* name, REGSAM view = 0);

}  // namespace fernlight::win
