#include "internal/win/dpi_windows.h"

#include "internal/win/procedure_windows.h"

namespace fernlight::win {
namespace {

detail::windowDPIProc forWindow() {
  static const auto f = SystemProcedure<detail::windowDPIProc>(L"user32.dll", "GetDpiForWindow");
  return f;
}

detail::systemDPIProc forSystem() {
  static const auto f = SystemProcedure<detail::systemDPIProc>(L"user32.dll", "GetDpiForSystem");
  return f;
}

}  // namespace

int detail::DPIWith(windowDPIProc window, systemDPIProc system, HWND hwnd) {
  // Each query answers 0 when it cannot tell (a window that is gone).
  if (window && hwnd) {
    if (const UINT d = window(hwnd)) return int(d);
  }
  if (system) {
    if (const UINT d = system()) return int(d);
  }
  return kDefaultDPI;
}

int SystemDPI() { return detail::DPIWith(nullptr, forSystem(), nullptr); }

int WindowDPI(HWND hwnd) { return detail::DPIWith(forWindow(), forSystem(), hwnd); }

}  // namespace fernlight::win
