#include "internal/screen/capture/desktop_probe_windows.h"

#include <wtsapi32.h>

#include <optional>

#include "internal/screen/com_result.h"
#include "internal/win/procedure_windows.h"
#include "internal/win/text_windows.h"

namespace fernlight::screen {

DesktopState DesktopProbe() {
  HDESK desk = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
  if (!desk) return desktopAfterOpenFailure(GetLastError());
  wchar_t name[64] = {};
  DWORD needed = 0;
  std::optional<std::string> got;
  if (GetUserObjectInformationW(desk, UOI_NAME, name, sizeof name, &needed)) {
    name[63] = 0;
    got = win::ToUTF8(name);
  }
  CloseDesktop(desk);
  return desktopForName(got);
}

std::string SessionConnectState() {
  // wtsapi32 is there on every edition, but a program that starts everywhere finds it
  // at run time rather than failing to load without it.
  using queryProc = BOOL(WINAPI*)(HANDLE, DWORD, WTS_INFO_CLASS, LPWSTR*, DWORD*);
  using freeProc = void(WINAPI*)(PVOID);
  static const auto query = win::SystemProcedure<queryProc>(L"wtsapi32.dll", "WTSQuerySessionInformationW");
  static const auto release = win::SystemProcedure<freeProc>(L"wtsapi32.dll", "WTSFreeMemory");
  if (!query || !release) return std::string(sessionStateWord(std::nullopt));
  LPWSTR buffer = nullptr;
  DWORD bytes = 0;
  if (!query(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSConnectState, &buffer, &bytes) || !buffer) {
    return std::string(sessionStateWord(std::nullopt));
  }
  std::optional<std::uint32_t> state;
  if (bytes >= sizeof(std::uint32_t)) state = *reinterpret_cast<const std::uint32_t*>(buffer);
  release(buffer);
  return std::string(sessionStateWord(state));
}

double detail::monitorScaleWith(dpiForMonitorProc proc, HMONITOR monitor) {
  if (!monitor || !proc) return 1.0;
  UINT dpiX = 0, dpiY = 0;
  const HRESULT hr = proc(monitor, 0 /* MDT_EFFECTIVE_DPI */, &dpiX, &dpiY);
  return scaleForDPI(static_cast<std::int32_t>(hr), dpiX);
}

double monitorScale(HMONITOR monitor) {
  // shcore's DPI query is Windows 8.1's.
  static const auto proc = win::SystemProcedure<detail::dpiForMonitorProc>(L"shcore.dll", "GetDpiForMonitor");
  return detail::monitorScaleWith(proc, monitor);
}

cursorSpot cursorPosition() {
  CURSORINFO info{};
  info.cbSize = sizeof info;
  static_assert(sizeof(CURSORINFO) == 24);
  if (!GetCursorInfo(&info)) return {};
  return {.X = info.ptScreenPos.x, .Y = info.ptScreenPos.y, .Visible = (info.flags & CURSOR_SHOWING) != 0, .Ok = true};
}

}  // namespace fernlight::screen
