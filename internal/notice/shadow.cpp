#include "internal/notice/shadow.h"

#include <algorithm>
#include <cmath>

#include "internal/notice/layout.h"

namespace fernlight::notice {

int ShadowMargin(int dpi) { return Scale(15, dpi); }

double roundedDistance(double px, double py, double left, double top, double right, double bottom, double radius) {
  const double cx = (left + right) / 2, cy = (top + bottom) / 2;
  const double hx = (right - left) / 2 - radius, hy = (bottom - top) / 2 - radius;
  const double qx = std::abs(px - cx) - hx, qy = std::abs(py - cy) - hy;
  return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - radius;
}

double shadowFalloff(double t) {
  const double s = std::clamp(1 - t, 0.0, 1.0);
  return s * s * (3 - 2 * s);
}

ShadowImage Shadow(int w, int h, int dpi) {
  const int m = ShadowMargin(dpi);
  const double f = Scale(12, dpi), o = Scale(3, dpi), r = Scale(10, dpi);
  ShadowImage img;
  img.Width = std::max(0, w + 2 * m);
  img.Height = std::max(0, h + 2 * m);
  img.Pixels.assign(std::size_t(img.Width) * std::size_t(img.Height), 0);
  const double left = m + f / 4, top = m + o + f / 4, right = w + m - f / 4, bottom = h + m + o - f / 4;
  for (int j = 0; j < img.Height; ++j) {
    for (int i = 0; i < img.Width; ++i) {
      const double d = roundedDistance(i + 0.5, j + 0.5, left, top, right, bottom, r);
      if (d >= f) continue;
      const double t = (f / 2 + d) / (1.5 * f);
      const double b = t <= 0 ? 1.0 : shadowFalloff(t);
      if (b <= 0) continue;
      const auto a = std::uint32_t(std::lround(56 * b));
      img.Pixels[std::size_t(j) * std::size_t(img.Width) + std::size_t(i)] = a << 24;
    }
  }
  return img;
}

}  // namespace fernlight::notice
