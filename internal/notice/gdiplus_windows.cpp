#include "internal/notice/gdiplus_windows.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "internal/notice/model.h"
#include "internal/win/error_windows.h"
#include "internal/win/procedure_windows.h"
#include "internal/win/text_windows.h"

namespace fernlight::notice::barwin {
namespace {

// ---- The flat API, resolved from gdiplus.dll --------------------------------------

using GpStatus = int;
using GpBitmap = void;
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
  GpStatus(WINAPI* GdipDrawString)(GpGraphics*, const WCHAR*, int, const GpFont*, const GpRectF*, const GpStringFormat*,
                                   const GpBrush*);
  GpStatus(WINAPI* GdipMeasureString)(GpGraphics*, const WCHAR*, int, const GpFont*, const GpRectF*,
                                      const GpStringFormat*, GpRectF*, int*, int*);
};

gdiplusAPI gp;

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

// ---- Drawing helpers ------------------------------------------------------------------

gpObject roundedPath(float x, float y, float w, float h, float r) {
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

gpObject solidBrush(UINT32 colour) {
  gpObject b(gp.GdipDeleteBrush);
  gp.GdipCreateSolidFill(colour, b.Put());
  return b;
}

// ---- Font helpers ----------------------------------------------------------------------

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

base::Error startGDIPlus() {
  static std::once_flag once;
  static base::Error err;
  std::call_once(once, [] { err = loadGDIPlus(); });
  return err;
}

// ---- Drawing ------------------------------------------------------------------------

void canvas::clear() { gp.GdipGraphicsClear(g.Get(), 0); }

void canvas::fillRounded(UINT32 colour, double x, double y, double w, double h, double r) {
  const gpObject b = solidBrush(colour);
  if (!b) return;
  if (r <= 0) {
    gp.GdipFillRectangle(g.Get(), b.Get(), float(x), float(y), float(w), float(h));
  } else if (const gpObject p = roundedPath(float(x), float(y), float(w), float(h), float(r))) {
    gp.GdipFillPath(g.Get(), b.Get(), p.Get());
  }
}

void canvas::strokeRounded(UINT32 colour, double x, double y, double w, double h, double r, double p) {
  gpObject pen(gp.GdipDeletePen);
  gp.GdipCreatePen1(colour, float(p), kUnitPixel, pen.Put());
  if (!pen) return;
  if (const gpObject path = roundedPath(float(x + p / 2), float(y + p / 2), float(w - p), float(h - p),
                                        float(std::max(0.0, r - p / 2)))) {
    gp.GdipDrawPath(g.Get(), pen.Get(), path.Get());
  }
}

void canvas::fillCircle(UINT32 colour, double cx, double cy, double r) {
  const gpObject b = solidBrush(colour);
  if (!b) return;
  gp.GdipFillEllipse(g.Get(), b.Get(), float(cx - r), float(cy - r), float(2 * r), float(2 * r));
}

void canvas::text(std::string_view s, const font& f, GpStringFormat* fmt, UINT32 colour, double x, double y, double w,
                  double h) {
  if (s.empty() || !f) return;
  const std::wstring ws = win::ToWide(s);
  const gpObject b = solidBrush(colour);
  if (!b) return;
  const GpRectF rc{float(x), float(y), float(w), float(h)};
  gp.GdipDrawString(g.Get(), ws.data(), int(ws.size()), f.Get(), &rc, fmt, b.Get());
}

int canvas::measure(std::string_view s, const font& f, GpStringFormat* fmt) {
  if (s.empty() || !f || !g) return 0;
  const std::wstring ws = win::ToWide(s);
  const GpRectF layout{0, 0, 100000, 1000};
  GpRectF box{};
  gp.GdipMeasureString(g.Get(), ws.data(), int(ws.size()), f.Get(), &layout, fmt, &box, nullptr, nullptr);
  return int(std::ceil(box.Width)) + 1;
}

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

// ---- Fonts ---------------------------------------------------------------------------

base::Error barFonts::make(int dpi) {
  close();
  gpObject found = pickFamily(TextFamilies, nullptr);
  // Without Segoe UI (a system that lacks it, or Wine) the system's sans-serif
  // face keeps the bar readable instead of leaving the session without a notice.
  if (!found) gp.GdipGetGenericFontFamilySansSerif(found.Put());
  if (!found) found = pickFamily({"Arial", "Liberation Sans", "DejaVu Sans"}, nullptr);
  if (!found) return base::NewError("no Segoe UI font");
  families[0] = std::move(found);
  families[1] = pickFamily(SemiboldFamilies, nullptr);
  families[2] = pickFamily(IconFamilies, &iconFamily);
  const gpObject& textFace = families[0];
  const gpObject& semiFace = families[1];
  const gpObject& iconFace = families[2];
  const double k = dpi / 96.0;
  text = newFont(textFace, 13 * k, kFontStyleRegular);
  semi = semiFace ? newFont(semiFace, 13 * k, kFontStyleRegular) : newFont(textFace, 13 * k, kFontStyleBold);
  button = newFont(textFace, 13 * k, kFontStyleRegular);
  icon = newFont(iconFace, 16 * k, kFontStyleRegular);
  chip = newFont(iconFace, 18 * k, kFontStyleRegular);
  min = newFont(iconFace, 12 * k, kFontStyleRegular);

  // The generic format belongs to GDI+; the bar's own are clones of it.
  GpStringFormat* generic = nullptr;
  gp.GdipStringFormatGetGenericTypographic(&generic);
  left = gpObject(gp.GdipDeleteStringFormat);
  centre = gpObject(gp.GdipDeleteStringFormat);
  if (generic) {
    gp.GdipCloneStringFormat(generic, left.Put());
    gp.GdipCloneStringFormat(generic, centre.Put());
  }
  for (GpStringFormat* f : {left.Get(), centre.Get()}) {
    if (!f) continue;
    int flags = 0;
    gp.GdipGetStringFormatFlags(f, &flags);
    gp.GdipSetStringFormatFlags(f, flags | kStringFormatFlagsNoWrap | kStringFormatFlagsMeasureTrailingSpaces);
    gp.GdipSetStringFormatLineAlign(f, kStringAlignmentCenter);
  }
  if (left) gp.GdipSetStringFormatTrimming(left.Get(), kStringTrimmingEllipsisCharacter);
  if (centre) {
    gp.GdipSetStringFormatAlign(centre.Get(), kStringAlignmentCenter);
    gp.GdipSetStringFormatFlags(centre.Get(), kStringFormatFlagsNoWrap | kStringFormatFlagsNoClip);
  }
  auto c = newCanvas(nullptr, 1, 1);
  if (!c) return c.error();
  measure = std::move(*c);
  return {};
}

void barFonts::close() {
  // Fonts before the families they were made from.
  for (font* f : {&text, &semi, &button, &icon, &chip, &min}) f->Reset();
  for (gpObject& f : families) f.Reset();
  left.Reset();
  centre.Reset();
  measure.close();
  iconFamily.clear();
}

int barFonts::measureText(std::string_view s, bool semibold) {
  return measure.measure(s, semibold ? semi : text, left.Get());
}

}  // namespace fernlight::notice::barwin
