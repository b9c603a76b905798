// Injected input on a real desktop: each event reaches a window of this test as
// the messages it stands for, and each message carries the marker.
#include "internal/input/send_input_windows.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <vector>

#include "internal/input/marker.h"
#include "internal/notice/screen_probe_windows.h"

namespace fernlight::input {
namespace {

struct seen {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  LPARAM extra;  // GetMessageExtraInfo while the message was handled
};

std::vector<seen>* received = nullptr;

LRESULT CALLBACK recordingProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_MOUSEWHEEL:
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_CHAR:
      if (received) received->push_back(seen{msg, wp, lp, GetMessageExtraInfo()});
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

constexpr RECT kWindow{100, 100, 500, 400};

// One window for all cases: Wine takes seconds to take a window off the X
// display.
struct SendInputTest : ::testing::Test {
  static inline HWND window = nullptr;
  std::vector<seen> got;

  static void SetUpTestSuite() {
    WNDCLASSEXW wc{sizeof wc};
    wc.lpfnWndProc = recordingProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"FernlightInputTest";
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    RegisterClassExW(&wc);
    window = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"input test", WS_POPUP | WS_VISIBLE, kWindow.left,
                             kWindow.top, kWindow.right - kWindow.left, kWindow.bottom - kWindow.top, nullptr, nullptr,
                             wc.hInstance, nullptr);
  }

  static void TearDownTestSuite() {
    if (window) DestroyWindow(window);
    window = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(window, nullptr);
    SetForegroundWindow(window);
    SetFocus(window);
    notice::WaitUntil([] { return false; }, 100);  // what is pending from before goes first
    received = &got;
  }

  void TearDown() override { received = nullptr; }

  const seen* find(
      UINT message, std::function<bool(const seen&)> also = [](const seen&) { return true; }) {
    for (const seen& s : got) {
      if (s.message == message && also(s)) return &s;
    }
    return nullptr;
  }

  const seen* waitFor(
      UINT message, std::function<bool(const seen&)> also = [](const seen&) { return true; }) {
    notice::WaitUntil([&] { return find(message, also) != nullptr; }, 10000);
    return find(message, also);
  }
};

TEST_F(SendInputTest, AMoveReachesTheWindowAtItsDesktopPosition) {
  SendInputInjector injector;
  ASSERT_FALSE(injector.Inject(Event{.Kind = "mouse_move", .X = 20, .Y = 20}));
  ASSERT_FALSE(injector.Inject(Event{.Kind = "mouse_move", .X = 300, .Y = 250}));
  const seen* move = waitFor(WM_MOUSEMOVE, [](const seen& s) { return LOWORD(s.lParam) == 200; });
  ASSERT_NE(move, nullptr);
  EXPECT_EQ(LOWORD(move->lParam), 200);  // client coordinates
  EXPECT_EQ(HIWORD(move->lParam), 150);
  EXPECT_EQ(ULONG_PTR(move->extra), kInjectedInputMarker);
  POINT at{};
  GetCursorPos(&at);
  EXPECT_EQ(at.x, 300);
  EXPECT_EQ(at.y, 250);
}

TEST_F(SendInputTest, AClickAndTheWheelCarryTheMarker) {
  SendInputInjector injector;
  ASSERT_FALSE(injector.Inject(Event{.Kind = "mouse_button", .X = 250, .Y = 200, .Button = 0, .Down = true}));
  ASSERT_FALSE(injector.Inject(Event{.Kind = "mouse_button", .X = 250, .Y = 200, .Button = 0, .Down = false}));
  ASSERT_FALSE(injector.Inject(Event{.Kind = "wheel", .X = 250, .Y = 200, .DY = 100}));
  const seen* wheel = waitFor(WM_MOUSEWHEEL);
  ASSERT_NE(wheel, nullptr);
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(wheel->wParam), -WHEEL_DELTA);
  EXPECT_EQ(ULONG_PTR(wheel->extra), kInjectedInputMarker);
  for (UINT m : {WM_LBUTTONDOWN, WM_LBUTTONUP}) {
    const seen* s = find(m);
    ASSERT_NE(s, nullptr) << m;
    EXPECT_EQ(ULONG_PTR(s->extra), kInjectedInputMarker) << m;
    EXPECT_EQ(LOWORD(s->lParam), 150) << m;
  }
}

// Wine passes a key sent by scan code on without the virtual key that Windows
// derives from it, so only the scan code, the extended bit and the marker are
// checked here.
TEST_F(SendInputTest, AKeyIsPressedAndReleasedByItsScanCode) {
  struct keyCase {
    const char* code;
    LPARAM scan, extended;
  };
  for (const keyCase& k : {keyCase{"KeyQ", 0x10, 0}, keyCase{"ArrowLeft", 0x4B, 1}}) {
    got.clear();
    SendInputInjector injector;
    ASSERT_FALSE(injector.Inject(Event{.Kind = "key", .Down = true, .Code = k.code}));
    ASSERT_FALSE(injector.Inject(Event{.Kind = "key", .Down = false, .Code = k.code}));
    const seen* up = waitFor(WM_KEYUP);
    ASSERT_NE(up, nullptr) << k.code;
    const seen* down = find(WM_KEYDOWN);
    ASSERT_NE(down, nullptr) << k.code;
    for (const seen* s : {down, up}) {
      EXPECT_EQ((s->lParam >> 16) & 0xFF, k.scan) << k.code << " " << s->message;
      EXPECT_EQ((s->lParam >> 24) & 1, k.extended) << k.code << " " << s->message;
      EXPECT_EQ(ULONG_PTR(s->extra), kInjectedInputMarker) << k.code << " " << s->message;
    }
    EXPECT_EQ((up->lParam >> 31) & 1, 1) << k.code;  // the transition bit of a release
  }
}

TEST_F(SendInputTest, ACharacterIsTypedAsUnicode) {
  SendInputInjector injector;
  ASSERT_FALSE(injector.Inject(Event{.Kind = "key", .Down = true, .Code = "KeyE", .Char = "\u00e9", .Text = true}));
  ASSERT_FALSE(injector.Inject(Event{.Kind = "key", .Down = true, .Code = "F13", .Char = "\u20ac"}));
  const seen* euro = waitFor(WM_CHAR, [](const seen& s) { return s.wParam == 0x20AC; });
  ASSERT_NE(euro, nullptr);
  const seen* e = find(WM_CHAR, [](const seen& s) { return s.wParam == 0xE9; });
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(find(WM_CHAR, [](const seen& s) { return s.wParam == 'e'; }), nullptr);
  // The WM_CHAR that TranslateMessage posts carries no extra information of its
  // own; the key messages it comes from carry the marker.
  int keys = 0;
  for (const seen& s : got) {
    if (s.message == WM_KEYDOWN || s.message == WM_KEYUP) {
      ++keys;
      EXPECT_EQ(s.wParam, WPARAM(VK_PACKET));
      EXPECT_EQ(ULONG_PTR(s.extra), kInjectedInputMarker);
    }
  }
  EXPECT_EQ(keys, 4);  // each character pressed and released once
}

}  // namespace
}  // namespace fernlight::input
