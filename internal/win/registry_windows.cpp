#include "internal/win/registry_windows.h"

#include <cwchar>
#include <utility>

#include "internal/win/owned_windows.h"

namespace fernlight::win {
namespace {

RegKey openForQuery(HKEY root, const wchar_t* subkey, REGSAM view) {
  RegKey k;
  if (RegOpenKeyExW(root, subkey, 0, KEY_QUERY_VALUE | view, k.Put()) != ERROR_SUCCESS) k.Reset();
  return k;
}

}  // namespace

std::optional<DWORD> RegistryDword(HKEY root, const wchar_t* subkey, const wchar_t* name, REGSAM view) {
  const RegKey k = openForQuery(root, subkey, view);
  if (!k) return std::nullopt;
  DWORD value = 0, size = sizeof(value), type = 0;
  if (RegQueryValueExW(k.Get(), name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof(value)) {
    return std::nullopt;
  }
  return value;
}

std::wstring RegistryString(HKEY root, const wchar_t* subkey, const wchar_t* name, REGSAM view) {
  const RegKey k = openForQuery(root, subkey, view);
  if (!k) return {};
  DWORD type = 0, bytes = 0;
  if (RegQueryValueExW(k.Get(), name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS || type != REG_SZ ||
      bytes == 0) {
    return {};
  }
  // One more character than the value's size: a stored string need not end in NUL.
  std::wstring buf(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = DWORD(buf.size() * sizeof(wchar_t));
  if (RegQueryValueExW(k.Get(), name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &bytes) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return {};
  }
  buf.resize(wcsnlen(buf.c_str(), buf.size()));
  return buf;
}

}  // namespace fernlight::win
