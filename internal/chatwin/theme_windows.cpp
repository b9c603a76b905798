#include "internal/chatwin/theme_windows.h"

#include <dwmapi.h>
#include <uxtheme.h>

#include "internal/input/marker.h"
#include "internal/win/procedure_windows.h"

namespace fernlight::chatwin {

bool DarkMode() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", 0,
                    KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return false;
  }
  DWORD value = 1, size = sizeof(value), type = 0;
  const LSTATUS st =
      RegQueryValueExW(key, L"AppsUseLightTheme", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  return st == ERROR_SUCCESS && type == REG_DWORD && value == 0;
}

void SetDarkTitleBar(HWND hwnd, bool dark) {
  static const auto set =
      win::SystemProcedure<decltype(&DwmSetWindowAttribute)>(L"dwmapi.dll", "DwmSetWindowAttribute");
  if (!set) return;
  constexpr DWORD kImmersiveDarkMode = 20;
  const BOOL on = dark ? 1 : 0;
  set(hwnd, kImmersiveDarkMode, &on, sizeof on);
}

void setControlTheme(HWND hwnd, bool dark) {
  static const auto set = win::SystemProcedure<decltype(&SetWindowTheme)>(L"uxtheme.dll", "SetWindowTheme");
  if (!set) return;
  set(hwnd, dark ? L"DarkMode_Explorer" : L"Explorer", nullptr);
}

bool messageInjected() { return std::uintptr_t(GetMessageExtraInfo()) == input::kInjectedInputMarker; }

}  // namespace fernlight::chatwin
