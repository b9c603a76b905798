// Procedures that some Windows versions lack, looked up at run time:
//   static const auto getDpi = win::SystemProcedure<decltype(&GetDpiForSystem)>(L"user32.dll", "GetDpiForSystem");
//   if (getDpi) ...
#pragma once

#include <windows.h>

#include <type_traits>

namespace fernlight::win {

// A system DLL by file name: the copy already loaded, else one loaded from the
// system folder (never from the program's folder or the current one). Null when
// there is none. A DLL loaded here stays loaded for the life of the process.
HMODULE SystemModule(const wchar_t* name);

// The procedure name that module exports, as a pointer of type F (best taken from
// the system's own declaration with decltype); null when module is null or lacks it.
template <class F>
F Procedure(HMODULE module, const char* name) {
  static_assert(std::is_pointer_v<F> && std::is_function_v<std::remove_pointer_t<F>>, "F is a function pointer type");
  if (!module) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Procedure<F>(SystemModule(module), name).
template <class F>
F SystemProcedure(const wchar_t* module, const char* name) {
  return Procedure<F>(SystemModule(module), name);
}

}  // namespace fernlight::win
