#include "internal/chatwin/theme_windows.h"

#include <dwmapi.h>
#include <uxtheme.h>

#include "internal/input/marker.h"
#include "internal/win/procedure_windows.h"
#include "internal/win/registry_windows.h"

namespace fernlight::chatwin {

bool DarkMode() {
  const auto light = win::RegistryDword(
      HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", L"AppsUseLightTheme");
  return light == 0u;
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
