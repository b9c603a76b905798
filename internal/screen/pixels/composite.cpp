#include "internal/screen/pixels/composite.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace fernlight::screen {

namespace {
constexpr std::uint32_t kBackground = 0xFF282828;  // blue, green, red 40, alpha 255

int nearest(double v) { return static_cast<int>(std::round(v)); }

int canvasSide(double extent, double s, int max) {
  int n = nearest(extent * s);
  if (n < 2) n = 2;
  if (n % 2 == 1) ++n;
  if (n > max && max >= 2) n = max & ~1;
  return n;
}
}  // namespace

void WritePlace(contract::Writer& w, const Place& p) {
  w.BeginObject();
  w.Key("monitor").Int(p.Monitor);
  w.Key("x").Int(p.X);
  w.Key("y").Int(p.Y);
  w.Key("w").Int(p.W);
  w.Key("h").Int(p.H);
  w.EndObject();
}

void WriteView(contract::Writer& w, const View& v) {
  w.BeginObject();
  w.Key("all").Bool(v.All);
  w.Key("width").Int(v.Width);
  w.Key("height").Int(v.Height);
  w.Key("scale").Double(v.Scale);
  w.Key("limited").Bool(v.Limited);
  w.Key("places").BeginArray();
  for (const Place& p : v.Places) WritePlace(w, p);
  w.EndArray();
  w.EndObject();
}

std::string ViewJSON(const View& v) {
  contract::Writer w;
  WriteView(w, v);
  return w.Take();
}

View Arrange(const std::vector<Monitor>& list, int maxWidth, int maxHeight, bool inPoints) {
  View v;
  v.All = true;
  if (list.empty()) {
    v.Width = v.Height = 2;
    return v;
  }
  if (maxWidth <= 0) maxWidth = 3840;
  if (maxHeight <= 0) maxHeight = 2160;

  double ref = 1;
  auto primary = std::find_if(list.begin(), list.end(), [](const Monitor& m) { return m.Primary && m.Scale > 0; });
  if (primary != list.end()) {
    ref = primary->Scale;
  } else if (list[0].Scale > 0) {
    ref = list[0].Scale;
  }
  struct extent {
    double w, h;
  };
  std::vector<extent> ext;
  for (const Monitor& m : list) {
    extent e{static_cast<double>(m.Width), static_cast<double>(m.Height)};
    if (inPoints && m.Scale > 0 && ref > 0) {
      e.w = e.w * ref / m.Scale;
      e.h = e.h * ref / m.Scale;
    }
    ext.push_back(e);
  }
  double minX = list[0].Left, minY = list[0].Top;
  double maxX = list[0].Left + ext[0].w, maxY = list[0].Top + ext[0].h;
  for (std::size_t i = 1; i < list.size(); ++i) {
    minX = std::min<double>(minX, list[i].Left);
    minY = std::min<double>(minY, list[i].Top);
    maxX = std::max(maxX, list[i].Left + ext[i].w);
    maxY = std::max(maxY, list[i].Top + ext[i].h);
  }
  double bw = std::max(maxX - minX, 1.0), bh = std::max(maxY - minY, 1.0);
  double s = std::min({1.0, maxWidth / bw, maxHeight / bh});
  v.Scale = s;
  v.Limited = s < 1;
  v.Width = canvasSide(bw, s, maxWidth);
  v.Height = canvasSide(bh, s, maxHeight);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Monitor& m = list[i];
    int x = nearest((m.Left - minX) * s), y = nearest((m.Top - minY) * s);
    int r = std::min(nearest((m.Left + ext[i].w - minX) * s), v.Width);
    int b = std::min(nearest((m.Top + ext[i].h - minY) * s), v.Height);
    if (x >= r) r = x + 1;
    if (y >= b) b = y + 1;
    v.Places.push_back({m.Index, x, y, r - x, b - y});
  }
  return v;
}

base::Result<std::unique_ptr<Duplicator>> openComposite(Source& source, const std::vector<Monitor>& list,
                                                        const View& view) {
  auto c = std::make_unique<compositeDup>();
  c->view = view;
  c->stride = view.Width * 4;
  std::vector<std::string> kinds;
  for (const Monitor& m : list) {
    auto place =
        std::find_if(view.Places.begin(), view.Places.end(), [&](const Place& p) { return p.Monitor == m.Index; });
    if (place == view.Places.end()) continue;
    auto d = source.Open(m.Index);
    if (!d || !*d) {
      c->Close();
      if (!d) return base::Fail(d.error());
      return base::Fail(ErrAccessLost);  // a source that gave nothing
    }
    if (auto* k = dynamic_cast<Kinder*>(d->get())) {
      std::string kind = k->Kind();
      if (!kind.empty() && std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
    }
    c->subs.push_back(std::move(*d));
    c->mons.push_back(m);
    c->places.push_back(*place);
  }
  if (c->subs.empty()) return base::Fail(ErrNoMonitor);
  for (std::size_t i = 0; i < kinds.size(); ++i) c->kind += (i ? "+" : "") + kinds[i];
  if (view.Width > 0 && view.Height > 0) {
    std::size_t pixels = static_cast<std::size_t>(view.Width) * view.Height;
    c->canvas.resize(pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) std::memcpy(&c->canvas[i * 4], &kBackground, 4);
  }
  return std::unique_ptr<Duplicator>(std::move(c));
}

void compositeDup::Close() {
  for (auto& s : subs) s->Close();
  subs.clear();
  mons.clear();
  places.clear();
}

base::Result<std::optional<Frame>> compositeDup::Next(Duration timeout) {
  if (subs.empty()) return base::Fail(ErrAccessLost);
  Duration per = timeout / static_cast<std::int64_t>(subs.size());
  if (per < std::chrono::milliseconds(1)) per = std::chrono::milliseconds(1);
  bool drawn = false, moved = false;
  for (std::size_t i = 0; i < subs.size(); ++i) {
    auto r = subs[i]->Next(per);
    if (!r) {
      if (base::Is(r.error(), ErrTimeout)) continue;
      return base::Fail(r.error());
    }
    if (!r->has_value()) continue;
    const Frame& f = **r;
    if (f.Pointer.Known) {
      if (f.Pointer.Visible) {
        Pointer p = f.Pointer;
        p.Monitor = mons[i].Index;
        if (p != ptr) moved = true;
        ptr = p;
      } else if (ptr.Monitor == mons[i].Index && ptr.Visible) {
        ptr.Visible = false;
        moved = true;
      }
    }
    if (!f.BGRA.empty()) {
      auto draw = [&](Rect rect) {
        blitScaled(canvas, stride, view.Width, view.Height, f.BGRA, places[i], f.Stride, f.Width, f.Height, rect);
      };
      if (f.WhollyChanged()) {
        draw({0, 0, f.Width, f.Height});
      } else {
        for (const Rect& d : f.Dirty) draw(d);
      }
      drawn = true;
    }
  }
  if (drawn) {
    Frame out;
    out.Width = view.Width;
    out.Height = view.Height;
    out.Stride = stride;
    out.BGRA = canvas;
    out.Full = true;
    out.Pointer = ptr;
    return out;
  }
  if (moved) {
    Frame out;
    out.Width = view.Width;
    out.Height = view.Height;
    out.Pointer = ptr;
    return out;
  }
  return base::Fail(ErrTimeout);
}

void blitScaled(std::span<std::uint8_t> canvas, int canvasStride, int cw, int ch, std::span<const std::uint8_t> src,
                const Place& p, int srcStride, int sw, int sh, Rect r) {
  if (sw <= 0 || sh <= 0 || p.W <= 0 || p.H <= 0) return;
  // Pictures whose buffers do not cover their sizes are not read or written.
  if (srcStride < sw * 4 || src.size() < static_cast<std::size_t>(sh - 1) * srcStride + sw * 4 ||
      canvasStride < cw * 4 ||
      (cw > 0 && ch > 0 && canvas.size() < static_cast<std::size_t>(ch - 1) * canvasStride + cw * 4))
    return;
  r = {std::max(r.X0, 0), std::max(r.Y0, 0), std::min(r.X1, sw), std::min(r.Y1, sh)};
  if (r.X0 >= r.X1 || r.Y0 >= r.Y1) return;
  using i64 = std::int64_t;
  const i64 W = p.W, H = p.H;
  i64 dx0 = p.X + r.X0 * W / sw, dx1 = p.X + (r.X1 * W + sw - 1) / sw;
  i64 dy0 = p.Y + r.Y0 * H / sh, dy1 = p.Y + (r.Y1 * H + sh - 1) / sh;
  dx0 = std::max<i64>({dx0, p.X, 0});
  dy0 = std::max<i64>({dy0, p.Y, 0});
  dx1 = std::min<i64>({dx1, p.X + W, cw});
  dy1 = std::min<i64>({dy1, p.Y + H, ch});
  if (dx0 >= dx1 || dy0 >= dy1) return;

  if (sw == p.W && sh == p.H) {
    for (i64 y = dy0; y < dy1; ++y) {
      std::memcpy(canvas.data() + y * canvasStride + dx0 * 4, src.data() + (y - p.Y) * srcStride + (dx0 - p.X) * 4,
                  static_cast<std::size_t>(dx1 - dx0) * 4);
    }
    return;
  }
  struct span2 {
    int a, b;
  };
  auto bounds = [](i64 u, i64 n, i64 d) {
    i64 a = u * n / d, b = (u + 1) * n / d;
    if (b <= a) b = a + 1;
    return span2{static_cast<int>(std::min(a, n - 1)), static_cast<int>(std::min(b, n))};
  };
  std::vector<span2> cols(static_cast<std::size_t>(dx1 - dx0));
  for (i64 x = dx0; x < dx1; ++x) cols[x - dx0] = bounds(x - p.X, sw, W);
  for (i64 y = dy0; y < dy1; ++y) {
    span2 rows = bounds(y - p.Y, sh, H);
    std::uint8_t* out = canvas.data() + y * canvasStride;
    for (i64 x = dx0; x < dx1; ++x) {
      span2 c = cols[x - dx0];
      std::uint32_t sb = 0, sg = 0, sr = 0;
      for (int t = rows.a; t < rows.b; ++t) {
        const std::uint8_t* px =
            src.data() + static_cast<std::size_t>(t) * srcStride + static_cast<std::size_t>(c.a) * 4;
        for (int s = c.a; s < c.b; ++s, px += 4) {
          sb += px[0];
          sg += px[1];
          sr += px[2];
        }
      }
      std::uint32_t n = static_cast<std::uint32_t>((rows.b - rows.a) * (c.b - c.a));
      std::uint8_t* o = out + x * 4;
      o[0] = static_cast<std::uint8_t>((sb + n / 2) / n);
      o[1] = static_cast<std::uint8_t>((sg + n / 2) / n);
      o[2] = static_cast<std::uint8_t>((sr + n / 2) / n);
      o[3] = 255;
    }
  }
}

}  // namespace fernlight::screen
