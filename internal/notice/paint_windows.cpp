// The bar's painting: the card and its shadow drawn with GDI+ into premultiplied
// 32-bit DIB sections, which UpdateLayeredWindow hands to the system.
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "internal/base/text.h"
#include "internal/notice/bar_windows.h"
#include "internal/notice/shadow.h"
#include "internal/win/gdi_windows.h"

namespace fernlight::notice {

using namespace barwin;

namespace {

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

}  // namespace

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
      case Kind::Icon: monitor(c, fonts.icon, dots, cx, h / 2.0, 18 * k, pal); break;
      case Kind::Status: c.text(part.Text, fonts.semi, fonts.left.Get(), ARGB(pal.Text), x, y, pw, ph); break;
      case Kind::Divider: c.fillRounded(ARGB(pal.Divider), x, y, pw, ph, 0); break;
      case Kind::Company: c.text(part.Text, fonts.text, fonts.left.Get(), ARGB(pal.Muted), x, y, pw, ph); break;
      case Kind::Person: glyph(c, GlyphPerson, fonts.icon, ARGB(pal.Muted), cx, cy, 16 * k); break;
      case Kind::Technician: c.text(part.Text, fonts.text, fonts.left.Get(), ARGB(pal.Text), x, y, pw, ph); break;
      case Kind::Button: {
        ButtonKind bk = kPlainButton;
        if (part.Button >= 0 && std::size_t(part.Button) < spec.Buttons.size())
          bk = spec.Buttons[std::size_t(part.Button)].Kind;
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
    layout = Bar(
        Status(m), ShowableText(spec.Company), ShowableText(spec.Technician), labels, dpi,
        [this](std::string_view t, bool semi) { return fonts.measureText(t, semi); },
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

}  // namespace fernlight::notice
