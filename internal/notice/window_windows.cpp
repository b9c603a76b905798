// The notice bar's windows, drawing and window procedure. GDI+ is loaded at run
// time and driven through its flat API; each drawing goes into a premultiplied
// 32-bit DIB section handed to the system with UpdateLayeredWindow.
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/text.h"
#include "internal/notice/layout.h"
#include "internal/notice/shadow.h"
#include "internal/notice/tab.h"
#include "internal/notice/window.h"
#include "internal/win/dpi_windows.h"
#include "internal/win/error_windows.h"
#include "internal/win/gdi_windows.h"
#include "internal/win/gdiplus_windows.h"
#include "internal/win/procedure_windows.h"
#include "internal/win/text_windows.h"

namespace fernlight::notice {
// Named rather than anonymous: the bar state below holds these types.
namespace barwin {

// ---- GDI+ flat API, resolved from gdiplus.dll -----------------------------------

using GpStatus = int;
using GpGraphics = void;
using GpBitmap = void;
using GpFont = void;
using GpFontFamily = void;
using GpStringFormat = void;
using GpBrush = void;
using GpPen = void;
using GpPath = void;

struct GpRectF {
  float X, Y, Width, Height;
};

struct GdiplusStartupInput {
  UINT32 GdiplusVersion = 1;
  void* DebugEventCallback = nullptr;
  BOOL SuppressBackgroundThread = FALSE;
  BOOL SuppressExternalCodecs = FALSE;
};

constexpr int kPixelFormat32bppPARGB = 11 | (32 << 8) | 0x00040000 | 0x00080000 | 0x00020000;
constexpr int kUnitPixel = 2;
constexpr int kFontStyleRegular = 0, kFontStyleBold = 1;
constexpr int kSmoothingModeAntiAlias = 4, kSmoothingModeAntiAlias8x8 = 5;
constexpr int kPixelOffsetModeHighQuality = 2;
constexpr int kCompositingQualityHighQuality = 2;
constexpr int kTextRenderingHintAntiAliasGridFit = 3;
constexpr int kStringFormatFlagsMeasureTrailingSpaces = 0x0800;
constexpr int kStringFormatFlagsNoWrap = 0x1000;
constexpr int kStringFormatFlagsNoClip = 0x4000;
constexpr int kStringAlignmentCenter = 1;
constexpr int kStringTrimmingEllipsisCharacter = 3;
constexpr int kFillModeAlternate = 0;

struct gdiplusAPI {
  GpStatus(WINAPI* GdiplusStartup)(ULONG_PTR*, const GdiplusStartupInput*, void*);
  GpStatus(WINAPI* GdipCreateFontFamilyFromName)(const WCHAR*, void*, GpFontFamily**);
  GpStatus(WINAPI* GdipGetGenericFontFamilySansSerif)(GpFontFamily**);
  GpStatus(WINAPI* GdipDeleteFontFamily)(GpFontFamily*);
  GpStatus(WINAPI* GdipCreateFont)(const GpFontFamily*, float, int, int, GpFont**);
  GpStatus(WINAPI* GdipDeleteFont)(GpFont*);
  GpStatus(WINAPI* GdipStringFormatGetGenericTypographic)(GpStringFormat**);
  GpStatus(WINAPI* GdipCloneStringFormat)(const GpStringFormat*, GpStringFormat**);
  GpStatus(WINAPI* GdipSetStringFormatFlags)(GpStringFormat*, int);
  GpStatus(WINAPI* GdipGetStringFormatFlags)(const GpStringFormat*, int*);
  GpStatus(WINAPI* GdipSetStringFormatAlign)(GpStringFormat*, int);
  GpStatus(WINAPI* GdipSetStringFormatLineAlign)(GpStringFormat*, int);
  GpStatus(WINAPI* GdipSetStringFormatTrimming)(GpStringFormat*, int);
  GpStatus(WINAPI* GdipDeleteStringFormat)(GpStringFormat*);
  GpStatus(WINAPI* GdipCreateBitmapFromScan0)(int, int, int, int, BYTE*, GpBitmap**);
  GpStatus(WINAPI* GdipDisposeImage)(void*);
  GpStatus(WINAPI* GdipGetImageGraphicsContext)(void*, GpGraphics**);
  GpStatus(WINAPI* GdipDeleteGraphics)(GpGraphics*);
  GpStatus(WINAPI* GdipSetSmoothingMode)(GpGraphics*, int);
  GpStatus(WINAPI* GdipSetPixelOffsetMode)(GpGraphics*, int);
  GpStatus(WINAPI* GdipSetCompositingQuality)(GpGraphics*, int);
  GpStatus(WINAPI* GdipSetTextRenderingHint)(GpGraphics*, int);
  GpStatus(WINAPI* GdipGraphicsClear)(GpGraphics*, UINT32);
  GpStatus(WINAPI* GdipCreateSolidFill)(UINT32, GpBrush**);
  GpStatus(WINAPI* GdipDeleteBrush)(GpBrush*);
  GpStatus(WINAPI* GdipCreatePen1)(UINT32, float, int, GpPen**);
  GpStatus(WINAPI* GdipDeletePen)(GpPen*);
  GpStatus(WINAPI* GdipCreatePath)(int, GpPath**);
  GpStatus(WINAPI* GdipDeletePath)(GpPath*);
  GpStatus(WINAPI* GdipAddPathArc)(GpPath*, float, float, float, float, float, float);
  GpStatus(WINAPI* GdipClosePathFigure)(GpPath*);
  GpStatus(WINAPI* GdipFillPath)(GpGraphics*, GpBrush*, GpPath*);
  GpStatus(WINAPI* GdipDrawPath)(GpGraphics*, GpPen*, GpPath*);
  GpStatus(WINAPI* GdipFillRectangle)(GpGraphics*, GpBrush*, float, float, float, float);
  GpStatus(WINAPI* GdipFillEllipse)(GpGraphics*, GpBrush*, float, float, float, float);
  GpStatus(WINAPI* GdipDrawString)(GpGraphics*, const WCHAR*, int, const GpFont*, const GpRectF*,
                                   const GpStringFormat*, const GpBrush*);
  GpStatus(WINAPI* GdipMeasureString)(GpGraphics*, const WCHAR*, int, const GpFont*, const GpRectF*,
                                      const GpStringFormat*, GpRectF*, int*, int*);
};

gdiplusAPI gp;

// GDI+ objects, each freed by its own function of the table above.
using gpObject = win::GdiplusObject<void>;

base::Error loadGDIPlus() {
  HMODULE m = win::SystemModule(L"gdiplus.dll");
  if (!m) return win::LastError("LoadLibrary gdiplus.dll");
  bool ok = true;
#define FL_GP(name) ok = (gp.name = win::Procedure<decltype(gp.name)>(m, #name)) != nullptr && ok
  FL_GP(GdiplusStartup);
  FL_GP(GdipCreateFontFamilyFromName);
  FL_GP(GdipGetGenericFontFamilySansSerif);
  FL_GP(GdipDeleteFontFamily);
  FL_GP(GdipCreateFont);
  FL_GP(GdipDeleteFont);
  FL_GP(GdipStringFormatGetGenericTypographic);
  FL_GP(GdipCloneStringFormat);
  FL_GP(GdipSetStringFormatFlags);
  FL_GP(GdipGetStringFormatFlags);
  FL_GP(GdipSetStringFormatAlign);
  FL_GP(GdipSetStringFormatLineAlign);
  FL_GP(GdipSetStringFormatTrimming);
  FL_GP(GdipDeleteStringFormat);
  FL_GP(GdipCreateBitmapFromScan0);
  FL_GP(GdipDisposeImage);
  FL_GP(GdipGetImageGraphicsContext);
  FL_GP(GdipDeleteGraphics);
  FL_GP(GdipSetSmoothingMode);
  FL_GP(GdipSetPixelOffsetMode);
  FL_GP(GdipSetCompositingQuality);
  FL_GP(GdipSetTextRenderingHint);
  FL_GP(GdipGraphicsClear);
  FL_GP(GdipCreateSolidFill);
  FL_GP(GdipDeleteBrush);
  FL_GP(GdipCreatePen1);
  FL_GP(GdipDeletePen);
  FL_GP(GdipCreatePath);
  FL_GP(GdipDeletePath);
  FL_GP(GdipAddPathArc);
  FL_GP(GdipClosePathFigure);
  FL_GP(GdipFillPath);
  FL_GP(GdipDrawPath);
  FL_GP(GdipFillRectangle);
  FL_GP(GdipFillEllipse);
  FL_GP(GdipDrawString);
  FL_GP(GdipMeasureString);
#undef FL_GP
  if (!ok) return base::NewError("gdiplus.dll lacks a function the notice needs");
  GdiplusStartupInput in;
  ULONG_PTR token = 0;
  if (const GpStatus st = gp.GdiplusStartup(&token, &in, nullptr); st != 0) {
    return base::NewError("GdiplusStartup: status " + std::to_string(st));
  }
  return {};
}

// GDI+ is started once and lives as long as the process.
base::Error startGDIPlus() {
  static std::once_flag once;
  static base::Error err;
  std::call_once(once, [] { err = loadGDIPlus(); });
  return err;
}

const wchar_t kClassName[] = L"TovraneSupportWidget";
constexpr UINT kMsgClose = WM_APP + 1, kMsgMode = WM_APP + 2, kMsgMoveAway = WM_APP + 3, kMsgOpen = WM_APP + 4,
               kMsgMinimise = WM_APP + 5, kMsgDescribe = WM_APP + 6;
constexpr UINT_PTR kTimerID = 1;
constexpr UINT kTimerPeriodMs = 200;

LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

base::Error registerClass() {
  static std::once_flag once;
  static base::Error err;
  std::call_once(once, [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = wndProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kClassName;
    if (!RegisterClassExW(&wc)) err = win::LastError("RegisterClassExW");
  });
  return err;
}

// ---- Drawing surfaces -----------------------------------------------------------

using font = gpObject;

struct canvas {
  // The graphics is declared after its bitmap, so that it goes first.
  gpObject bitmap;
  gpObject g;

  void close() {
    g.Reset();
    bitmap.Reset();
  }
  void clear() { gp.GdipGraphicsClear(g.Get(), 0); }

  static gpObject roundedPath(float x, float y, float w, float h, float r) {
    gpObject path(gp.GdipDeletePath);
    gp.GdipCreatePath(kFillModeAlternate, path.Put());
    if (!path) return path;
    const float d = std::min({2 * r, w, h});
    gp.GdipAddPathArc(path.Get(), x, y, d, d, 180, 90);
    gp.GdipAddPathArc(path.Get(), x + w - d, y, d, d, 270, 90);
    gp.GdipAddPathArc(path.Get(), x + w - d, y + h - d, d, d, 0, 90);
    gp.GdipAddPathArc(path.Get(), x, y + h - d, d, d, 90, 90);
    gp.GdipClosePathFigure(path.Get());
    return path;
  }

  static gpObject solidBrush(UINT32 colour) {
    gpObject b(gp.GdipDeleteBrush);
    gp.GdipCreateSolidFill(colour, b.Put());
    return b;
  }

  void fillRounded(UINT32 colour, double x, double y, double w, double h, double r) {
    const gpObject b = solidBrush(colour);
    if (!b) return;
    if (r <= 0) {
      gp.GdipFillRectangle(g.Get(), b.Get(), float(x), float(y), float(w), float(h));
    } else if (const gpObject p = roundedPath(float(x), float(y), float(w), float(h), float(r))) {
      gp.GdipFillPath(g.Get(), b.Get(), p.Get());
    }
  }

  void strokeRounded(UINT32 colour, double x, double y, double w, double h, double r, double p) {
    gpObject pen(gp.GdipDeletePen);
    gp.GdipCreatePen1(colour, float(p), kUnitPixel, pen.Put());
    if (!pen) return;
    if (const gpObject path = roundedPath(float(x + p / 2), float(y + p / 2), float(w - p), float(h - p),
                                          float(std::max(0.0, r - p / 2)))) {
      gp.GdipDrawPath(g.Get(), pen.Get(), path.Get());
    }
  }

  void fillCircle(UINT32 colour, double cx, double cy, double r) {
    const gpObject b = solidBrush(colour);
    if (!b) return;
    gp.GdipFillEllipse(g.Get(), b.Get(), float(cx - r), float(cy - r), float(2 * r), float(2 * r));
  }

  void text(std::string_view s, const font& f, GpStringFormat* fmt, UINT32 colour, double x, double y, double w,
            double h) {
    if (s.empty() || !f) return;
    const std::wstring ws = win::ToWide(s);
    const gpObject b = solidBrush(colour);
    if (!b) return;
    const GpRectF rc{float(x), float(y), float(w), float(h)};
    gp.GdipDrawString(g.Get(), ws.data(), int(ws.size()), f.Get(), &rc, fmt, b.Get());
  }

  int measure(std::string_view s, const font& f, GpStringFormat* fmt) {
    if (s.empty() || !f || !g) return 0;
    const std::wstring ws = win::ToWide(s);
    const GpRectF layout{0, 0, 100000, 1000};
    GpRectF box{};
    gp.GdipMeasureString(g.Get(), ws.data(), int(ws.size()), f.Get(), &layout, fmt, &box, nullptr, nullptr);
    return int(std::ceil(box.Width)) + 1;
  }
};

base::Result<canvas> newCanvas(void* bits, int w, int h) {
  canvas c{gpObject(gp.GdipDisposeImage), gpObject(gp.GdipDeleteGraphics)};
  if (const GpStatus st = gp.GdipCreateBitmapFromScan0(w, h, bits ? 4 * w : 0, kPixelFormat32bppPARGB,
                                                        static_cast<BYTE*>(bits), c.bitmap.Put());
      st != 0) {
    return base::Fail(base::NewError("GdipCreateBitmapFromScan0: status " + std::to_string(st)));
  }
  if (const GpStatus st = gp.GdipGetImageGraphicsContext(c.bitmap.Get(), c.g.Put()); st != 0) {
    return base::Fail(base::NewError("GdipGetImageGraphicsContext: status " + std::to_string(st)));
  }
  GpGraphics* g = c.g.Get();
  if (gp.GdipSetSmoothingMode(g, kSmoothingModeAntiAlias8x8) != 0) gp.GdipSetSmoothingMode(g, kSmoothingModeAntiAlias);
  gp.GdipSetPixelOffsetMode(g, kPixelOffsetModeHighQuality);
  gp.GdipSetCompositingQuality(g, kCompositingQualityHighQuality);
  gp.GdipSetTextRenderingHint(g, kTextRenderingHintAntiAliasGridFit);
  return c;
}

// A device-independent bitmap for UpdateLayeredWindow.
struct layer {
  // Undone in reverse: the selection, the bitmap, the context.
  win::MemoryDC dc;
  win::GdiObject<HBITMAP> bmp;
  win::Selection selected;
  void* bits = nullptr;
  int w = 0, h = 0;

  void show(HWND hwnd, int x, int y) const {
    POINT dst{x, y};
    SIZE size{w, h};
    POINT src{0, 0};
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    UpdateLayeredWindow(hwnd, nullptr, &dst, &size, dc.Get(), &src, 0, &blend, ULW_ALPHA);
  }
  void close() {
    selected.Reset();
    bmp.Reset();
    dc.Reset();
    bits = nullptr;
  }
};

base::Result<layer> newLayer(int w, int h) {
  layer l;
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  l.bmp.Reset(CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &l.bits, nullptr, 0));
  if (!l.bmp || !l.bits) return base::Fail(base::NewError("CreateDIBSection failed"));
  l.w = w;
  l.h = h;
  l.dc.Reset(CreateCompatibleDC(nullptr));
  l.selected = win::Selection(l.dc.Get(), l.bmp.Get());
  return l;
}

// ---- System queries ---------------------------------------------------------------

Rect primaryWork() {
  HMONITOR mon = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO mi{};
  mi.cbSize = sizeof(mi);
  if (GetMonitorInfoW(mon, &mi) && mi.rcWork.left < mi.rcWork.right) {
    return Rect{int(mi.rcWork.left), int(mi.rcWork.top), int(mi.rcWork.right), int(mi.rcWork.bottom)};
  }
  return Rect{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
}

std::optional<std::uint32_t> readAppsTheme() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", 0,
                    KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  DWORD value = 0, size = sizeof(value), type = 0;
  const LSTATUS st =
      RegQueryValueExW(key, L"AppsUseLightTheme", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  if (st != ERROR_SUCCESS || type != REG_DWORD) return std::nullopt;
  return std::uint32_t(value);
}

}  // namespace barwin

using namespace barwin;

// ---- One bar --------------------------------------------------------------------

struct widgetFonts {
  gpObject families[3];  // text, semibold, icon
  font text, semi, button, icon, chip, min;
  gpObject left, centre;  // string formats
  canvas measure;
  std::string iconFamily;
};

struct Window::state {
  Spec spec;
  base::Latch done;

  std::mutex mu;  // guards hwnd, mode, tab, closing, dark, ending, hover
  HWND hwnd = nullptr;
  Mode mode;
  Tab tab;
  bool closing = false;
  bool dark = false;
  bool ending = false;
  int hover = -1;

  // UI thread only.
  HWND shadow = nullptr;
  int dpi = 96;
  BarLayout layout;
  int spot = 0;
  Rect cardPos;
  widgetFonts fonts;

  base::Error create();
  base::Error makeFonts();
  void closeFonts();
  int measureText(std::string_view text, bool semibold);
  base::Error render();
  void rerender() { (void)render(); }
  void paint(canvas& c, int w, int h, bool expanded);
  void glyph(canvas& c, char32_t cp, const font& f, UINT32 colour, double cx, double cy, double s);
  void monitor(canvas& c, const font& f, const std::vector<RGB>& dots, double cx, double cy, double s,
               const Palette& pal);
  LRESULT proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  void timerStep();
  int partIndex(int x, int y) const;
  void setHover(int x, int y);
  bool clickableUnderMouse();
  void click(int x, int y);
  bool moveAwayFrom(int x, int y);
};

namespace {

std::mutex windowsMu;
std::map<HWND, std::shared_ptr<Window::state>> openBars;  // guarded by windowsMu

std::shared_ptr<Window::state> lookup(HWND hwnd) {
  std::lock_guard lock(windowsMu);
  auto it = openBars.find(hwnd);
  return it == openBars.end() ? nullptr : it->second;
}

void forget(HWND hwnd) {
  std::lock_guard lock(windowsMu);
  openBars.erase(hwnd);
}

// Callbacks of the caller run on tasks of their own, never on the bar's thread.
void startTask(const std::function<void()>& f) {
  if (f) std::thread(f).detach();
}

int loword(LPARAM l) { return int(short(LOWORD(l))); }
int hiword(LPARAM l) { return int(short(HIWORD(l))); }

gpObject pickFamily(const std::vector<std::string_view>& names, std::string* picked) {
  for (std::string_view n : names) {
    const std::wstring w = win::ToWide(n);
    gpObject f(gp.GdipDeleteFontFamily);
    if (gp.GdipCreateFontFamilyFromName(w.c_str(), nullptr, f.Put()) == 0 && f) {
      if (picked) *picked = std::string(n);
      return f;
    }
  }
  return gpObject(gp.GdipDeleteFontFamily);
}

font newFont(const gpObject& family, double size, int style) {
  font f(gp.GdipDeleteFont);
  if (family) gp.GdipCreateFont(family.Get(), float(size), style, kUnitPixel, f.Put());
  return f;
}

}  // namespace

base::Error Window::state::makeFonts() {
  closeFonts();
  gpObject text = pickFamily(TextFamilies, nullptr);
  // Without Segoe UI (a system that lacks it, or Wine) the system's sans-serif
  // face keeps the bar readable instead of leaving the session without a notice.
  if (!text) gp.GdipGetGenericFontFamilySansSerif(text.Put());
  if (!text) text = pickFamily({"Arial", "Liberation Sans", "DejaVu Sans"}, nullptr);
  if (!text) return base::NewError("no Segoe UI font");
  fonts.families[0] = std::move(text);
  fonts.families[1] = pickFamily(SemiboldFamilies, nullptr);
  fonts.families[2] = pickFamily(IconFamilies, &fonts.iconFamily);
  const gpObject& textFamily = fonts.families[0];
  const gpObject& semi = fonts.families[1];
  const gpObject& icon = fonts.families[2];
  const double k = dpi / 96.0;
  fonts.text = newFont(textFamily, 13 * k, kFontStyleRegular);
  fonts.semi = semi ? newFont(semi, 13 * k, kFontStyleRegular) : newFont(textFamily, 13 * k, kFontStyleBold);
  fonts.button = newFont(textFamily, 13 * k, kFontStyleRegular);
  fonts.icon = newFont(icon, 16 * k, kFontStyleRegular);
  fonts.chip = newFont(icon, 18 * k, kFontStyleRegular);
  fonts.min = newFont(icon, 12 * k, kFontStyleRegular);

  // The generic format belongs to GDI+; the bar's own are clones of it.
  GpStringFormat* generic = nullptr;
  gp.GdipStringFormatGetGenericTypographic(&generic);
  fonts.left = gpObject(gp.GdipDeleteStringFormat);
  fonts.centre = gpObject(gp.GdipDeleteStringFormat);
  if (generic) {
    gp.GdipCloneStringFormat(generic, fonts.left.Put());
    gp.GdipCloneStringFormat(generic, fonts.centre.Put());
  }
  for (GpStringFormat* f : {fonts.left.Get(), fonts.centre.Get()}) {
    if (!f) continue;
    int flags = 0;
    gp.GdipGetStringFormatFlags(f, &flags);
    gp.GdipSetStringFormatFlags(f, flags | kStringFormatFlagsNoWrap | kStringFormatFlagsMeasureTrailingSpaces);
    gp.GdipSetStringFormatLineAlign(f, kStringAlignmentCenter);
  }
  if (fonts.left) gp.GdipSetStringFormatTrimming(fonts.left.Get(), kStringTrimmingEllipsisCharacter);
  if (fonts.centre) {
    gp.GdipSetStringFormatAlign(fonts.centre.Get(), kStringAlignmentCenter);
    gp.GdipSetStringFormatFlags(fonts.centre.Get(), kStringFormatFlagsNoWrap | kStringFormatFlagsNoClip);
  }
  auto c = newCanvas(nullptr, 1, 1);
  if (!c) return c.error();
  fonts.measure = std::move(*c);
  return {};
}

void Window::state::closeFonts() {
  // Fonts before the families they were made from.
  for (font* f : {&fonts.text, &fonts.semi, &fonts.button, &fonts.icon, &fonts.chip, &fonts.min}) f->Reset();
  for (gpObject& f : fonts.families) f.Reset();
  fonts.left.Reset();
  fonts.centre.Reset();
  fonts.measure.close();
  fonts.iconFamily.clear();
}

int Window::state::measureText(std::string_view text, bool semibold) {
  return fonts.measure.measure(text, semibold ? fonts.semi : fonts.text, fonts.left.Get());
}

void Window::state::glyph(canvas& c, char32_t cp, const font& f, UINT32 colour, double cx, double cy, double s) {
  if (!f) return;
  std::string one;
  base::AppendUTF8(one, cp);
  c.text(one, f, fonts.centre.Get(), colour, cx - s, cy - s, 2 * s, 2 * s);
}

void Window::state::monitor(canvas& c, const font& f, const std::vector<RGB>& dots, double cx, double cy, double s,
                            const Palette& pal) {
  const double k = dpi / 96.0;
  if (f) {
    glyph(c, GlyphMonitor, f, ARGB(pal.Text), cx, cy, s);
  } else {
    c.strokeRounded(ARGB(pal.Text), cx - s / 2, cy - 0.35 * s - 2 * k, s, 0.7 * s, 2 * k, 1.5 * k);
    c.fillRounded(ARGB(pal.Text), cx - 4 * k, cy + 0.35 * s + 0.5 * k, 8 * k, 1.5 * k, 0);
  }
  const double r = 4 * k;
  for (std::size_t i = 0; i < dots.size(); ++i) {
    const double x = cx + 0.4 * s - double(i) * (2 * r + 2 * k), y = cy + 0.3 * s;
    c.fillCircle(ARGB(pal.Background), x, y, r + 2 * k);
    c.fillCircle(ARGB(dots[i]), x, y, r);
  }
}

void Window::state::paint(canvas& c, int w, int h, bool expanded) {
  Mode m;
  int hv;
  bool dk;
  {
    std::lock_guard lock(mu);
    m = mode;
    hv = hover;
    dk = dark;
  }
  const Palette& pal = PaletteFor(dk);
  const double k = dpi / 96.0;
  const double p = std::max(1, dpi / 96);
  c.fillRounded(ARGB(pal.Background), 0, 0, w, h, 10 * k);
  c.strokeRounded(ARGB(pal.Border), 0, 0, w, h, 10 * k, p);
  const std::vector<RGB> dots = Dots(m);
  if (!expanded) {
    monitor(c, fonts.chip, dots, w / 2.0, h / 2.0, 18 * k, pal);
    return;
  }
  for (std::size_t i = 0; i < layout.Parts.size(); ++i) {
    const Part& part = layout.Parts[i];
    const double x = part.Rect.Left, y = part.Rect.Top, pw = part.Rect.Width(), ph = part.Rect.Height();
    const double cx = x + pw / 2, cy = y + ph / 2;
    switch (part.Kind) {
      case Kind::Icon:
        monitor(c, fonts.icon, dots, cx, h / 2.0, 18 * k, pal);
        break;
      case Kind::Status:
        c.text(part.Text, fonts.semi, fonts.left.Get(), ARGB(pal.Text), x, y, pw, ph);
        break;
      case Kind::Divider:
        c.fillRounded(ARGB(pal.Divider), x, y, pw, ph, 0);
        break;
      case Kind::Company:
        c.text(part.Text, fonts.text, fonts.left.Get(), ARGB(pal.Muted), x, y, pw, ph);
        break;
      case Kind::Person:
        glyph(c, GlyphPerson, fonts.icon, ARGB(pal.Muted), cx, cy, 16 * k);
        break;
      case Kind::Technician:
        c.text(part.Text, fonts.text, fonts.left.Get(), ARGB(pal.Text), x, y, pw, ph);
        break;
      case Kind::Button: {
        ButtonKind bk = kPlainButton;
        if (part.Button >= 0 && std::size_t(part.Button) < spec.Buttons.size()) bk = spec.Buttons[std::size_t(part.Button)].Kind;
        const bool end = bk == kEndButton;
        const UINT32 fill = ARGB(end ? pal.EndFill : pal.ButtonFill);
        const UINT32 outline = ARGB(end ? pal.EndBorder : pal.ButtonBorder);
        const UINT32 label = ARGB(end ? pal.EndText : pal.Text);
        c.fillRounded(fill, x, y, pw, ph, 8 * k);
        if (hv == int(i)) c.fillRounded(pal.Hover.ARGB(), x, y, pw, ph, 8 * k);
        c.strokeRounded(outline, x, y, pw, ph, 8 * k, p);
        const double gx = x + 12 * k + 8 * k;
        if (bk == kChatButton) {
          glyph(c, GlyphChat, fonts.icon, ARGB(pal.ChatIcon), gx, cy, 16 * k);
        } else if (end) {
          c.fillCircle(ARGB(pal.EndIcon), gx, cy, 7.5 * k);
          c.fillRounded(0xFFFFFFFFu, gx - 2.75 * k, cy - 2.75 * k, 5.5 * k, 5.5 * k, 1.2 * k);
        }
        const double x0 = x + 12 * k + 16 * k + 6 * k;
        c.text(part.Text, fonts.button, fonts.left.Get(), label, x0, y, x + pw - x0, ph);
        break;
      }
      case Kind::Minimise:
        if (hv == int(i)) c.fillRounded(pal.Hover.ARGB(), x, y, pw, ph, 6 * k);
        if (fonts.min) {
          glyph(c, GlyphMinimise, fonts.min, ARGB(pal.Text), cx, cy, 12 * k);
        } else {
          c.fillRounded(ARGB(pal.Text), cx - 6 * k, cy - 0.75 * k, 12 * k, 1.5 * k, 0);
        }
        break;
    }
  }
}

base::Error Window::state::render() {
  bool expanded;
  {
    std::lock_guard lock(mu);
    expanded = tab.Expanded();
  }
  const Rect work = primaryWork();
  int w, h;
  Point at;
  if (expanded) {
    std::vector<std::string> labels;
    for (const Button& b : spec.Buttons) labels.push_back(b.Label);
    Mode m;
    {
      std::lock_guard lock(mu);
      m = mode;
    }
    // Names from outside are drawn as plain text on one line.
    layout = Bar(Status(m), ShowableText(spec.Company), ShowableText(spec.Technician), labels, dpi,
                 [this](std::string_view t, bool semi) { return measureText(t, semi); },
                 work.Width() - Scale(16, dpi) - 2 * Scale(15, dpi));
    w = layout.Width;
    h = layout.Height;
    at = Spot(work, w, 0, dpi);
  } else {
    w = h = Scale(44, dpi);
    at = Spot(work, w, spot, dpi);
  }
  cardPos = Rect{at.X, at.Y, at.X + w, at.Y + h};

  auto card = newLayer(w, h);
  if (!card) return card.error();
  auto c = newCanvas(card->bits, w, h);
  if (!c) {
    card->close();
    return c.error();
  }
  c->clear();
  paint(*c, w, h, expanded);
  c->close();
  GdiFlush();

  const ShadowImage sh = Shadow(w, h, dpi);
  auto sl = newLayer(sh.Width, sh.Height);
  if (!sl) {
    card->close();
    return sl.error();
  }
  std::memcpy(sl->bits, sh.Pixels.data(), sh.Pixels.size() * sizeof(std::uint32_t));

  HWND card_hwnd;
  {
    std::lock_guard lock(mu);
    card_hwnd = hwnd;
  }
  constexpr UINT flags = SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_SHOWWINDOW;
  // The shadow is placed first and the card then raised over it: Wine does not
  // keep a window behind the insert-after window it was given.
  if (shadow) {
    const int m = ShadowMargin(dpi);
    sl->show(shadow, at.X - m, at.Y - m);
    SetWindowPos(shadow, card_hwnd, 0, 0, 0, 0, flags);
  }
  card->show(card_hwnd, at.X, at.Y);
  SetWindowPos(card_hwnd, HWND_TOPMOST, 0, 0, 0, 0, flags);
  card->close();
  sl->close();
  return {};
}

base::Error Window::state::create() {
  HINSTANCE mod = GetModuleHandleW(nullptr);
  const Rect work = primaryWork();
  shadow = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT | WS_EX_TOPMOST,
                           kClassName, L"", WS_POPUP, work.Left, work.Top, 1, 1, nullptr, nullptr, mod, nullptr);
  const std::wstring title = win::ToWide(spec.Title);
  HWND card = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TOPMOST, kClassName,
                              title.c_str(), WS_POPUP, work.Left, work.Top, 1, 1, nullptr, nullptr, mod, nullptr);
  if (!card) {
    const base::Error e = win::LastError("CreateWindowExW");
    if (shadow) DestroyWindow(shadow);
    shadow = nullptr;
    return noWindowError(e.Text());
  }
  {
    std::lock_guard lock(mu);
    hwnd = card;
    tab = Tab::NewTab(spec.Now());
  }
  return {};
}

// ---- Window procedure -------------------------------------------------------------

LRESULT CALLBACK barwin::wndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<Window::state> s = lookup(hwnd);
  if (!s) return DefWindowProcW(hwnd, msg, wParam, lParam);
  return s->proc(hwnd, msg, wParam, lParam);
}

int Window::state::partIndex(int x, int y) const {
  const std::optional<Part> hit = layout.Hit(x, y);
  if (!hit) return -1;
  for (std::size_t i = 0; i < layout.Parts.size(); ++i) {
    if (layout.Parts[i].Kind == hit->Kind && layout.Parts[i].Rect == hit->Rect) return int(i);
  }
  return -1;
}

void Window::state::setHover(int x, int y) {
  bool changed;
  {
    std::lock_guard lock(mu);
    int idx = -1;
    if (tab.Expanded()) {
      const int i = partIndex(x, y);
      if (i >= 0 && (layout.Parts[std::size_t(i)].Kind == Kind::Button ||
                     layout.Parts[std::size_t(i)].Kind == Kind::Minimise)) {
        idx = i;
      }
    }
    changed = idx != hover;
    hover = idx;
  }
  if (changed) rerender();
}

bool Window::state::clickableUnderMouse() {
  POINT pt{};
  GetCursorPos(&pt);
  std::lock_guard lock(mu);
  if (!tab.Expanded()) return true;
  const int i = partIndex(int(pt.x) - cardPos.Left, int(pt.y) - cardPos.Top);
  return i >= 0 && clickable(layout.Parts[std::size_t(i)].Kind);
}

void Window::state::click(int x, int y) {
  std::function<void()> run;
  bool redraw = false;
  {
    std::lock_guard lock(mu);
    if (!tab.Expanded()) {
      redraw = tab.Open(spec.Now());
    } else if (const std::optional<Part> hit = layout.Hit(x, y)) {
      if (hit->Kind == Kind::Icon || hit->Kind == Kind::Minimise) {
        redraw = tab.Minimise();
        hover = -1;
      } else if (hit->Kind == Kind::Button && hit->Button >= 0 && std::size_t(hit->Button) < spec.Buttons.size()) {
        run = spec.Buttons[std::size_t(hit->Button)].OnClick;
      }
    }
  }
  if (redraw) rerender();
  startTask(run);
}

bool Window::state::moveAwayFrom(int x, int y) {
  RECT wr{};
  HWND h;
  {
    std::lock_guard lock(mu);
    h = hwnd;
  }
  GetWindowRect(h, &wr);
  if (!(wr.left <= x && x < wr.right && wr.top <= y && y < wr.bottom)) return false;
  {
    std::lock_guard lock(mu);
    tab.Minimise();
    hover = -1;
  }
  const Rect work = primaryWork();
  const int side = Scale(44, dpi);
  for (int candidate : {spot, 0, 1, 2}) {
    const Point p = Spot(work, side, candidate, dpi);
    if (!Rect{p.X, p.Y, p.X + side, p.Y + side}.Contains(x, y)) {
      spot = candidate;
      break;
    }
  }
  rerender();
  return true;
}

void Window::state::timerStep() {
  POINT pt{};
  GetCursorPos(&pt);
  RECT wr{};
  HWND h;
  {
    std::lock_guard lock(mu);
    h = hwnd;
  }
  GetWindowRect(h, &wr);
  const bool inside = wr.left <= pt.x && pt.x < wr.right && wr.top <= pt.y && pt.y < wr.bottom;
  bool changed, lost;
  {
    std::lock_guard lock(mu);
    changed = tab.Tick(spec.Now(), inside);
    lost = !inside && hover >= 0;
    if (changed || lost) hover = -1;
  }
  if (changed || lost) rerender();
}

LRESULT Window::state::proc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_CLOSE: {
      bool run;
      {
        std::lock_guard lock(mu);
        run = !closing && !ending;
      }
      if (run) startTask(spec.OnClose);
      return 0;
    }
    case WM_QUERYENDSESSION: {
      std::lock_guard lock(mu);
      ending = true;
      return 1;
    }
    case WM_ENDSESSION: {
      std::lock_guard lock(mu);
      ending = wParam != 0;
      return 0;
    }
    case WM_SETTINGCHANGE:
      if (lParam && std::wcscmp(reinterpret_cast<const wchar_t*>(lParam), L"ImmersiveColorSet") == 0) {
        const bool d = Dark(spec.Theme, spec.ReadTheme);
        std::lock_guard lock(mu);
        dark = d;
      }
      rerender();
      return DefWindowProcW(h, msg, wParam, lParam);
    case WM_DISPLAYCHANGE:
      rerender();
      return DefWindowProcW(h, msg, wParam, lParam);
    case WM_SETCURSOR:
      if (int(short(LOWORD(lParam))) == HTCLIENT && clickableUnderMouse()) {
        SetCursor(LoadCursorW(nullptr, IDC_HAND));
        return 1;
      }
      return DefWindowProcW(h, msg, wParam, lParam);
    case WM_MOUSEACTIVATE:
      return MA_NOACTIVATE;
    case WM_TIMER:
      timerStep();
      return 0;
    case WM_MOUSEMOVE:
      setHover(loword(lParam), hiword(lParam));
      return 0;
    case WM_LBUTTONUP:
      click(loword(lParam), hiword(lParam));
      return 0;
    case WM_DPICHANGED:
      if (spec.DPI <= 0) {
        const int d = int(short(HIWORD(wParam)));
        dpi = d > 0 ? d : win::WindowDPI(h);
        (void)makeFonts();
        rerender();
      }
      return 0;
    case kMsgClose:
      if (shadow) DestroyWindow(shadow);
      shadow = nullptr;
      DestroyWindow(h);
      return 0;
    case kMsgMode: {
      {
        std::lock_guard lock(mu);
        mode = Mode::FromBits(wParam);
      }
      rerender();
      return 0;
    }
    case kMsgMoveAway:
      return moveAwayFrom(int(std::int32_t(wParam)), int(std::int32_t(lParam))) ? 1 : 0;
    case kMsgOpen: {
      bool opened;
      {
        std::lock_guard lock(mu);
        opened = tab.Open(spec.Now());
      }
      if (opened) rerender();
      return 0;
    }
    case kMsgDescribe: {
      auto* p = reinterpret_cast<Picture*>(lParam);
      {
        std::lock_guard lock(mu);
        p->Expanded = tab.Expanded();
        p->Hover = hover;
        p->Dark = dark;
        p->Mode = mode;
      }
      p->Card = cardPos;
      p->Layout = layout;
      p->DPI = dpi;
      RECT r{};
      if (shadow && GetWindowRect(shadow, &r)) p->Shadow = Rect{int(r.left), int(r.top), int(r.right), int(r.bottom)};
      return 1;
    }
    case kMsgMinimise: {
      bool was;
      {
        std::lock_guard lock(mu);
        was = tab.Minimise();
      }
      if (was) rerender();
      return 0;
    }
    default:
      return DefWindowProcW(h, msg, wParam, lParam);
  }
}

// ---- Public operations ------------------------------------------------------------

Window::~Window() = default;

const base::Latch& Window::Done() const { return s_->done; }

std::uintptr_t Window::Handle() const {
  std::lock_guard lock(s_->mu);
  return reinterpret_cast<std::uintptr_t>(s_->hwnd);
}

void Window::post(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) const {
  HWND h;
  {
    std::lock_guard lock(s_->mu);
    if (s_->closing) return;
    h = s_->hwnd;
  }
  if (h) PostMessageW(h, msg, WPARAM(wParam), LPARAM(lParam));
}

std::optional<Picture> Window::Describe() const {
  HWND h;
  {
    std::lock_guard lock(s_->mu);
    h = s_->hwnd;
  }
  Picture p;
  DWORD_PTR result = 0;
  if (!h || !SendMessageTimeoutW(h, kMsgDescribe, 0, reinterpret_cast<LPARAM>(&p), SMTO_NORMAL, 3000, &result) ||
      result != 1) {
    return std::nullopt;
  }
  return p;
}

void Window::SetMode(bool recording, bool ai, bool reconnecting) {
  post(kMsgMode, Mode{recording, ai, reconnecting}.Bits(), 0);
}

void Window::Open() { post(kMsgOpen, 0, 0); }

void Window::Minimise() { post(kMsgMinimise, 0, 0); }

bool Window::MoveAwayFrom(int x, int y) {
  HWND h;
  {
    std::lock_guard lock(s_->mu);
    if (s_->closing) return false;
    h = s_->hwnd;
  }
  if (!h) return false;
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(h, kMsgMoveAway, WPARAM(std::uint32_t(x)), LPARAM(std::int32_t(y)), SMTO_NORMAL, 3000,
                           &result)) {
    return false;
  }
  return result == 1;
}

void Window::Close() {
  bool was;
  HWND h;
  {
    std::lock_guard lock(s_->mu);
    was = s_->closing;
    s_->closing = true;
    h = s_->hwnd;
  }
  if (!was && h) PostMessageW(h, kMsgClose, 0, 0);
  base::Timer limit(base::RealClock(), std::chrono::seconds(3));
  base::Select({base::LatchCase(s_->done), base::TimerCase(limit)});
}

base::Result<std::shared_ptr<Window>> Show(Spec spec) {
  if (!spec.ReadTheme) spec.ReadTheme = readAppsTheme;
  if (!spec.Now) spec.Now = [clock = base::RealClock()] { return clock->Monotonic(); };
  if (base::Error err = registerClass()) return base::Fail(err);
  if (base::Error err = startGDIPlus()) return base::Fail(noWindowError(err.Text()));

  auto s = std::make_shared<Window::state>();
  s->mode = spec.Mode;
  s->dark = Dark(spec.Theme, spec.ReadTheme);
  s->spec = std::move(spec);

  auto result = std::make_shared<base::Chan<base::Error>>(1);
  std::thread([s, result] {
    if (base::Error err = s->create()) {
      result->TrySend(err);
      s->done.Set();
      return;
    }
    HWND card;
    {
      std::lock_guard lock(s->mu);
      card = s->hwnd;
    }
    {
      std::lock_guard lock(windowsMu);
      openBars[card] = s;
    }
    s->dpi = s->spec.DPI > 0 ? s->spec.DPI : win::WindowDPI(card);
    base::Error err = s->makeFonts();
    if (!err) err = s->render();
    if (err) {
      if (s->shadow) DestroyWindow(s->shadow);
      s->shadow = nullptr;
      forget(card);
      DestroyWindow(card);
      s->closeFonts();
      {
        std::lock_guard lock(s->mu);
        s->hwnd = nullptr;
      }
      result->TrySend(base::Is(err, ErrNoWindow) ? err : noWindowError(err.Text()));
      s->done.Set();
      return;
    }
    SetTimer(card, kTimerID, kTimerPeriodMs, nullptr);
    result->TrySend(base::Error());
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    forget(card);
    s->closeFonts();
    {
      std::lock_guard lock(s->mu);
      s->hwnd = nullptr;
    }
    s->done.Set();
  }).detach();

  std::optional<base::Error> got;
  base::Select({base::RecvCase(*result, got)});
  if (got && *got) return base::Fail(*got);
  return std::make_shared<Window>(s);
}

}  // namespace fernlight::notice
