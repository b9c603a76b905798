#include "internal/win/procedure_windows.h"

namespace fernlight::win {

HMODULE SystemModule(const wchar_t* name) {
  if (!name || !*name) return nullptr;
  if (HMODULE m = GetModuleHandleW(name)) return m;
  return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace fernlight::win
