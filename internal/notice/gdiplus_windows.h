// GDI+ for the notice bar: the flat API loaded from gdiplus.dll at run time and
// started once for the process, a drawing surface over a 32-bit bitmap, and the
// bar's fonts with their fallback when the system lacks Segoe UI.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/win/gdiplus_windows.h"

namespace fernlight::notice {
// Named rather than anonymous: the bar state holds these types.
namespace barwin {

using GpGraphics = void;
using GpFont = void;
using GpFontFamily = void;
using GpStringFormat = void;

// A GDI+ object, freed by its own function of the flat API.
using gpObject = win::GdiplusObject<void>;
using font = gpObject;

// Loads and starts GDI+ at the first call, which it then lives with for the rest
// of the process; the first call's failure at every call.
base::Error startGDIPlus();

// A GDI+ bitmap, premultiplied 32-bit, and its graphics, anti-aliased.
struct canvas {
  // The graphics is declared after its bitmap, so that it goes first.
  gpObject bitmap;
  gpObject g;

  void close() {
    g.Reset();
    bitmap.Reset();
  }
  void clear();
  void fillRounded(UINT32 colour, double x, double y, double w, double h, double r);
  void strokeRounded(UINT32 colour, double x, double y, double w, double h, double r, double p);
  void fillCircle(UINT32 colour, double cx, double cy, double r);
  void text(std::string_view s, const font& f, GpStringFormat* fmt, UINT32 colour, double x, double y, double w,
            double h);
  // The width of s on one line, in pixels.
  int measure(std::string_view s, const font& f, GpStringFormat* fmt);
};

// Draws into bits (w by h, 4 bytes a pixel) or, for null bits, into a bitmap of
// its own.
base::Result<canvas> newCanvas(void* bits, int w, int h);

// The bar's fonts at one DPI.
struct barFonts {
  gpObject families[3];                      // text, semibold, icon
  font text, semi, button, icon, chip, min;  // an icon font is empty without an icon family
  gpObject left, centre;                     // string formats
  canvas measure;
  std::string iconFamily;

  // Makes them anew for dpi; fails only without any text family at all.
  base::Error make(int dpi);
  void close();
  int measureText(std::string_view text, bool semibold);
};

}  // namespace barwin
}  // namespace fernlight::notice
