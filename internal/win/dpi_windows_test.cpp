#include "internal/win/dpi_windows.h"

#include <gtest/gtest.h>

namespace fernlight::win {
namespace {

UINT WINAPI window144(HWND) { return 144; }
UINT WINAPI windowUnknown(HWND) { return 0; }
UINT WINAPI system120() { return 120; }
UINT WINAPI systemUnknown() { return 0; }

TEST(DPI, FallsBackWhereTheSystemCannotTell) {
  const HWND someWindow = reinterpret_cast<HWND>(std::uintptr_t(0x1234));
  struct Case {
    const char* name;
    detail::windowDPIProc window;
    detail::systemDPIProc system;
    HWND hwnd;
    int want;
  };
  for (const Case& c : {
           Case{"per-window", window144, system120, someWindow, 144},
           Case{"no per-window query", nullptr, system120, someWindow, 120},
           Case{"window gone", windowUnknown, system120, someWindow, 120},
           Case{"no window", window144, system120, nullptr, 120},
           Case{"neither query", nullptr, nullptr, someWindow, 96},
           Case{"neither can tell", windowUnknown, systemUnknown, someWindow, 96},
       }) {
    EXPECT_EQ(detail::DPIWith(c.window, c.system, c.hwnd), c.want) << c.name;
  }
}

TEST(DPI, TheSystemsAnswers) {
  EXPECT_EQ(SystemDPI(), int(GetDpiForSystem()));
  HWND w = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(WindowDPI(w), int(GetDpiForWindow(w)));
  EXPECT_GT(WindowDPI(w), 0);
  DestroyWindow(w);
  EXPECT_EQ(WindowDPI(w), SystemDPI());  // gone
  EXPECT_EQ(WindowDPI(nullptr), SystemDPI());
}

}  // namespace
}  // namespace fernlight::win
