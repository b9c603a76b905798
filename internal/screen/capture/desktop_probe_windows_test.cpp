#include "internal/screen/capture/desktop_probe_windows.h"

#include <gtest/gtest.h>

#include <set>

namespace fernlight::screen {
namespace {

HRESULT WINAPI dpi144(HMONITOR, int kind, UINT* x, UINT* y) {
  if (kind != 0) return E_INVALIDARG;  // only the effective DPI is asked for
  *x = *y = 144;
  return S_OK;
}
HRESULT WINAPI dpi0(HMONITOR, int, UINT* x, UINT* y) {
  *x = *y = 0;
  return S_OK;
}
HRESULT WINAPI dpiFails(HMONITOR, int, UINT* x, UINT* y) {
  *x = *y = 144;
  return E_FAIL;
}

TEST(ScreenProbesWindows, MonitorScale) {
  const HMONITOR primary = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(detail::monitorScaleWith(dpi144, primary), 1.5);
  EXPECT_EQ(detail::monitorScaleWith(dpi0, primary), 1.0);
  EXPECT_EQ(detail::monitorScaleWith(dpiFails, primary), 1.0);
  EXPECT_EQ(detail::monitorScaleWith(nullptr, primary), 1.0);
  EXPECT_EQ(detail::monitorScaleWith(dpi144, nullptr), 1.0);
  // The system's own answer for the display the tests run on.
  const double s = monitorScale(primary);
  EXPECT_GE(s, 1.0);
  EXPECT_EQ(monitorScale(nullptr), 1.0);
}

TEST(ScreenProbesWindows, DesktopAndSession) {
  EXPECT_EQ(DesktopProbe(), DesktopNormal);
  const std::set<std::string> words{"active", "connected", "connect_query", "shadow", "disconnected", "idle",
                                    "listen", "reset",     "down",          "init",   "unknown"};
  EXPECT_TRUE(words.contains(SessionConnectState())) << SessionConnectState();
}

TEST(ScreenProbesWindows, CursorPosition) {
  ASSERT_TRUE(SetCursorPos(37, 41));
  const cursorSpot c = cursorPosition();
  EXPECT_TRUE(c.Ok);
  EXPECT_EQ(c.X, 37);
  EXPECT_EQ(c.Y, 41);
}

}  // namespace
}  // namespace fernlight::screen
