#include "internal/screen/capture/gdi_windows.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/screen/capture/capture_wait_windows.h"

namespace fernlight::screen {
namespace {

using namespace std::chrono_literals;

constexpr COLORREF kBackground = RGB(20, 140, 220);
constexpr COLORREF kBox = RGB(230, 40, 90);

// A window of one colour at a known place of the screen, with a box the test moves.
class paintedWindow {
 public:
  static constexpr int kLeft = 200, kTop = 150, kWidth = 320, kHeight = 240, kBoxSize = 40;

  paintedWindow() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"FernlightCaptureTest";
    RegisterClassW(&wc);
    hwnd_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"", WS_POPUP | WS_VISIBLE, kLeft, kTop,
                            kWidth, kHeight, nullptr, nullptr, wc.hInstance, nullptr);
  }
  ~paintedWindow() {
    if (hwnd_) DestroyWindow(hwnd_);
  }
  explicit operator bool() const { return hwnd_ != nullptr; }

  // The background with the box at (x, y) of the window; waits until the screen shows it.
  void paint(int x, int y) {
    pump();
    HDC dc = GetDC(hwnd_);
    RECT all{0, 0, kWidth, kHeight};
    HBRUSH bg = CreateSolidBrush(kBackground), box = CreateSolidBrush(kBox);
    FillRect(dc, &all, bg);
    RECT r{x, y, x + kBoxSize, y + kBoxSize};
    FillRect(dc, &r, box);
    DeleteObject(bg);
    DeleteObject(box);
    ReleaseDC(hwnd_, dc);
    GdiFlush();
    // The screen shows the drawing once the display server has it.
    for (int i = 0; i < 100; ++i) {
      pump();
      if (screenPixel(kLeft + x + 1, kTop + y + 1) == kBox &&
          screenPixel(kLeft + kWidth - 1, kTop + kHeight - 1) == kBackground &&
          (x == 0 || screenPixel(kLeft, kTop) == kBackground)) {
        break;
      }
      Sleep(20);
    }
  }

 private:
  static void pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  }
  static COLORREF screenPixel(int x, int y) {
    HDC s = GetDC(nullptr);
    const COLORREF c = GetPixel(s, x, y);
    ReleaseDC(nullptr, s);
    return c;
  }
  HWND hwnd_ = nullptr;
};

COLORREF pixelAt(const Frame& f, int x, int y) {
  const std::uint8_t* p = f.BGRA.data() + std::size_t(y) * f.Stride + 4 * std::size_t(x);
  return RGB(p[2], p[1], p[0]);
}

TEST(GDICaptureWindows, MonitorList) {
  auto list = enumerateGDIMonitors();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  const Monitor& m = list->front();
  EXPECT_EQ(m.Index, 0);
  EXPECT_FALSE(m.Name.empty());
  EXPECT_EQ(m.Left, 0);
  EXPECT_EQ(m.Top, 0);
  EXPECT_EQ(m.Width, 1920);
  EXPECT_EQ(m.Height, 1080);
  EXPECT_EQ(m.Rotation, 0);
  EXPECT_EQ(m.Scale, 1.0);  // the test display's 96 dpi
  EXPECT_TRUE(m.Primary);
  EXPECT_EQ(displayRotation(m.Name), 0);
  EXPECT_EQ(displayRotation("\\\\.\\NOSUCHDISPLAY"), 0);  // cannot be read
  // Found again by name, and by rectangle under another name.
  Monitor renamed = m;
  renamed.Name = "\\\\.\\DISPLAY77";
  renamed.Index = 5;
  auto d = openGDIMonitor(renamed);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ((*d)->monitor, m);
  EXPECT_FALSE(openGDI(1));
  EXPECT_TRUE(base::Is(openGDI(1).error(), ErrNoMonitor));
}

TEST(GDICaptureWindows, CapturesWhatIsDrawn) {
  SetThreadPerMonitorDPIAware();
  paintedWindow w;
  ASSERT_TRUE(w);
  ASSERT_TRUE(SetCursorPos(5, 7));
  w.paint(10, 10);
  auto d = openGDI(0);
  ASSERT_TRUE(d) << d.error().Text();
  gdiDuplicator& g = **d;
  EXPECT_EQ(g.Kind(), "gdi");

  // The first picture is whole; probes at known places.
  auto f = g.Next(0ms);
  ASSERT_TRUE(f && *f) << (f ? "no frame" : f.error().Text());
  EXPECT_TRUE((*f)->Full);
  EXPECT_EQ((*f)->Width, 1920);
  EXPECT_EQ((*f)->Stride, 1920 * 4);
  const int L = paintedWindow::kLeft, T = paintedWindow::kTop;
  EXPECT_EQ(pixelAt(**f, L + 5, T + 5), kBackground);
  EXPECT_EQ(pixelAt(**f, L + 10, T + 10), kBox);
  EXPECT_EQ(pixelAt(**f, L + 49, T + 49), kBox);
  EXPECT_EQ(pixelAt(**f, L + 50, T + 50), kBackground);
  EXPECT_EQ(pixelAt(**f, L + paintedWindow::kWidth - 1, T + paintedWindow::kHeight - 1), kBackground);
  EXPECT_EQ((*f)->Pointer, (Pointer{.Monitor = 0, .X = 5, .Y = 7, .Visible = (*f)->Pointer.Visible, .Known = true}));

  // A still screen is no news, after the whole time-out.
  const auto start = std::chrono::steady_clock::now();
  f = g.Next(30ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 29ms);
  ASSERT_FALSE(f);
  EXPECT_TRUE(base::Is(f.error(), ErrTimeout));

  // The pointer alone moved: a pointer-only frame.
  ASSERT_TRUE(SetCursorPos(60, 70));
  f = g.Next(0ms);
  ASSERT_TRUE(f && *f);
  EXPECT_TRUE((*f)->PointerOnly());
  EXPECT_EQ((*f)->Pointer.X, 60);
  EXPECT_EQ((*f)->Pointer.Y, 70);

  // The box moves: one dirty region around where it was and where it is.
  w.paint(100, 60);
  f = g.Next(0ms);
  ASSERT_TRUE(f && *f);
  EXPECT_FALSE((*f)->Full);
  ASSERT_EQ((*f)->Dirty.size(), 1u);
  EXPECT_EQ((*f)->Dirty[0], (Rect{L + 10, T + 10, L + 140, T + 100}));
  EXPECT_EQ(pixelAt(**f, L + 100, T + 60), kBox);
  EXPECT_EQ(pixelAt(**f, L + 10, T + 10), kBackground);

  g.Close();
  g.Close();
  f = g.Next(0ms);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), ErrAccessLost);
}

TEST(GDICaptureWindows, PreciseWaits) {
  captureWait w;
  // One of the two holds on every system this runs on.
  EXPECT_TRUE(w.HighResolution() || w.RaisedResolution());
  ::testing::Test::RecordProperty("wait", w.HighResolution() ? "high-resolution timer" : "timer resolution raised");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) w.Sleep(2ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 20ms);
}

}  // namespace
}  // namespace fernlight::screen
