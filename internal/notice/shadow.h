// The soft drop shadow under the card, as premultiplied black pixels.
#pragma once

#include <cstdint>
#include <vector>

namespace fernlight::notice {

struct ShadowImage {
  std::vector<std::uint32_t> Pixels;  // rows top to bottom, each left to right
  int Width = 0;
  int Height = 0;
};

// How far the shadow reaches beyond the card on each side.
int ShadowMargin(int dpi);

// The shadow of a w by h card at dpi.
ShadowImage Shadow(int w, int h, int dpi);

// The signed distance of (px, py) from the outline of a rounded rectangle:
// negative inside, zero on the outline, positive outside.
double roundedDistance(double px, double py, double left, double top, double right, double bottom, double radius);

// The shadow's strength for t, smooth from 1 at t ≤ 0 to 0 at t = 1.
double shadowFalloff(double t);

}  // namespace fernlight::notice
