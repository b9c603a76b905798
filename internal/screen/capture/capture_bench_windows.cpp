// GDI capture of a 1920 x 1080 screen with the picture work that follows it (the
// NV12 conversion the H.264 encoder takes, and JPEG), beside a plain BitBlt of the
// same screen as the floor. The program's own work per picture is everything but
// the copy off the screen; its ratio to the floor is printed, never judged. Under
// Wine BitBlt reads the X server, which says little of what it costs on Windows.
//   capture_bench [--quick]
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/screen/stream/capture.h"
#include "internal/screen/capture/capture_clock_windows.h"
#include "internal/screen/capture/desktop_probe_windows.h"
#include "internal/screen/capture/gdi_windows.h"
#include "internal/screen/pixels/jpeg.h"
#include "internal/screen/pixels/nv12.h"
#include "internal/screen/pixels/row_pool.h"

using namespace fernlight::screen;

namespace {

double budget = 1.0;  // seconds per measurement

// The mean time of one call in milliseconds; before(i) runs untimed first.
double timeIt(const std::function<void(int)>& before, const std::function<void()>& f) {
  using clock = std::chrono::steady_clock;
  before(0);
  f();  // warm caches and pages
  double total = 0;
  int n = 0;
  const auto end = clock::now() + std::chrono::duration<double>(budget);
  do {
    before(++n);
    const auto t0 = clock::now();
    f();
    total += std::chrono::duration<double, std::milli>(clock::now() - t0).count();
  } while (clock::now() < end || n < 5);
  return total / n;
}

// A window over the whole screen showing a desktop-like picture, with a box that
// moves by a step at each picture (about 5% of the screen changes).
class stage {
 public:
  static constexpr int W = 1920, H = 1080, kBox = 240;
  stage() : px_(std::size_t(W) * H * 4) {
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        std::uint8_t* p = &px_[(std::size_t(y) * W + x) * 4];
        const bool window = x > 300 && x < 1500 && y > 200 && y < 900;
        const bool text = window && (y / 3) % 6 == 0 && ((x * 7 + y) % 11) < 6;
        p[0] = std::uint8_t(window ? (text ? 30 : 245) : 120 + y / 9);
        p[1] = std::uint8_t(window ? (text ? 30 : 245) : 60 + x / 16);
        p[2] = std::uint8_t(window ? (text ? 30 : 245) : 90);
        p[3] = 255;
      }
    }
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"FernlightCaptureBench";
    RegisterClassW(&wc);
    hwnd_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"", WS_POPUP | WS_VISIBLE, 0, 0, W, H,
                            nullptr, nullptr, wc.hInstance, nullptr);
    pump();
    HDC dc = GetDC(hwnd_);
    BITMAPINFO bi{};
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), W, -H, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    SetDIBitsToDevice(dc, 0, 0, W, H, 0, 0, 0, H, px_.data(), &bi, DIB_RGB_COLORS);
    ReleaseDC(hwnd_, dc);
    GdiFlush();
    Sleep(200);
    pump();
  }
  ~stage() { DestroyWindow(hwnd_); }
  // The box at its i-th place, the box before it painted over with the picture.
  void step(int i) {
    HDC dc = GetDC(hwnd_);
    BITMAPINFO bi{};
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), W, -H, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    const int x0 = 100 + (i - 1) % 50 * 4, x1 = 100 + i % 50 * 4;
    SetDIBitsToDevice(dc, x0, 400, kBox, kBox, x0, H - 400 - kBox, 0, H, px_.data(), &bi, DIB_RGB_COLORS);
    RECT r{x1, 400, x1 + kBox, 400 + kBox};
    HBRUSH b = CreateSolidBrush(RGB(200, 40 + i % 100, 80));
    FillRect(dc, &r, b);
    DeleteObject(b);
    ReleaseDC(hwnd_, dc);
    GdiFlush();
  }
  void pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  }

 private:
  std::vector<std::uint8_t> px_;
  HWND hwnd_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--quick") budget = 0.15;
  SetThreadPerMonitorDPIAware();
  stage s;
  constexpr int W = stage::W, H = stage::H;
  auto none = [](int) {};

  // The floor: the screen's area into a DIB section, as the capture copies it.
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader = {sizeof(BITMAPINFOHEADER), W, -H, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(mem, bmp);
  const double blt = timeIt([&](int i) { s.step(i); },
                            [&] {
                              BitBlt(mem, 0, 0, W, H, screen, 0, 0, SRCCOPY | CAPTUREBLT);
                              GdiFlush();
                            });

  // The whole GDI capture of a changing screen, and the parts of it that are the
  // program's own: the copy and comparison, the layout check and the cursor.
  auto d = openGDI(0);
  if (!d) {
    std::printf("capture_bench: %s\n", d.error().Text().c_str());
    return 1;
  }
  gdiDuplicator& g = **d;
  std::vector<Rect> lastDirty;
  const double next = timeIt([&](int i) { s.step(i); },
                             [&] {
                               auto f = g.Next(Duration::zero());
                               if (f && *f) lastDirty = (*f)->Dirty;
                             });
  gdiPictures pics;
  pics.Reset(W, H);
  std::vector<std::uint8_t> shot(std::size_t(W) * H * 4);
  int box = 0;
  const double compare = timeIt(
      [&](int i) {
        BitBlt(mem, 0, 0, W, H, screen, 0, 0, SRCCOPY | CAPTUREBLT);
        GdiFlush();
        std::memcpy(shot.data(), bits, shot.size());
        box = i;
        s.step(i);
      },
      [&] { pics.Take(shot, Pointer{.X = box, .Known = true}); });
  const double stillCompare = timeIt(none, [&] { pics.Take(shot, Pointer{.X = box, .Known = true}); });
  const double layout = timeIt(none, [] { fernlight::base::Ignore(enumerateGDIMonitors(), "only timed"); });
  const double cursor = timeIt(none, [] { (void)cursorPosition(); });

  // What the encoders do with the picture: NV12 of all rows and of the changed ones,
  // and JPEG.
  RowPool pool;
  std::vector<std::uint8_t> nv(NV12Size(W, H));
  std::span<const std::uint8_t> picture = pics.Picture();
  const double nvFull = timeIt(none, [&] { BGRAToNV12Rows(picture, W * 4, W, H, nv, 0, H, &pool); });
  const Rect dirty = lastDirty.empty() ? Rect{0, 400, W, 400 + stage::kBox} : lastDirty.front();
  const double nvPart = timeIt(none, [&] { BGRAToNV12Rows(picture, W * 4, W, H, nv, dirty.Y0, dirty.Y1, &pool); });
  auto jpeg = NewJPEGEncoder(60);
  Frame f;
  f.Width = W;
  f.Height = H;
  f.Stride = W * 4;
  f.BGRA = picture;
  f.Full = true;
  const double jpg = timeIt(none, [&] { fernlight::base::Ignore(jpeg->Encode(f, true), "only timed"); });

  // Pacing at 60 a second: how late the capture loop's waits of one interval wake
  // on the process's clock and on the capture clock, while a capture holds its waits.
  struct late {
    double mean = 0, max = 0;
  };
  auto lateness = [](std::shared_ptr<fernlight::base::Clock> clock) {
    const fernlight::base::Context ctx = fernlight::base::Context::Background(clock);
    const fernlight::base::Duration interval(1'000'000'000 / 60);
    late l;
    const int n = budget < 1 ? 6 : 30;
    for (int i = 0; i < n; ++i) {
      const auto t0 = clock->Monotonic();
      sleepCtx(ctx, interval);
      const double ms = std::chrono::duration<double, std::milli>(clock->Monotonic() - t0 - interval).count();
      l.mean += ms / n;
      l.max = std::max(l.max, ms);
    }
    return l;
  };
  late realLate, captureLate;
  {
    captureWait capturing;
    realLate = lateness(fernlight::base::RealClock());
    captureLate = lateness(CaptureClock());
  }

  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);

  const double own = compare + layout + cursor;
  std::printf("GDI capture of %dx%d (Wine's BitBlt reads the X server: not Windows' cost)\n", W, H);
  std::printf("  BitBlt of the screen (the floor)        %8.2f ms\n", blt);
  std::printf("  GDI Next, all of it                     %8.2f ms\n", next);
  std::printf("  own work: compare and take              %8.2f ms (dirty %d rows)\n", compare, dirty.Y1 - dirty.Y0);
  std::printf("  compare of a still screen               %8.2f ms\n", stillCompare);
  std::printf("  own work: layout check                  %8.2f ms\n", layout);
  std::printf("  own work: cursor                        %8.2f ms\n", cursor);
  std::printf("  NV12, all rows                          %8.2f ms\n", nvFull);
  std::printf("  NV12, the changed rows                  %8.2f ms\n", nvPart);
  std::printf("  JPEG at quality 60                      %8.2f ms\n", jpg);
  std::printf("  own capture work / floor                %8.1f%%\n", 100 * own / blt);
  std::printf("  own work + NV12 of changed rows / floor %8.1f%%\n", 100 * (own + nvPart) / blt);
  std::printf("  own work + NV12 + JPEG / floor          %8.1f%%\n", 100 * (own + nvFull + jpg) / blt);
  std::printf("Waits of 1/60 s, late by (mean, most):\n");
  std::printf("  the process's clock                     %8.2f ms %8.2f ms\n", realLate.mean, realLate.max);
  std::printf("  the capture clock                       %8.2f ms %8.2f ms\n", captureLate.mean, captureLate.max);
  return 0;
}
