// Test pictures: BGRA buffers with a stride, filled with seeded noise or
// desktop-like content, and changed inside chosen rectangles.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "internal/screen/types.h"

namespace fernlight::screen {

struct FakePicture {
  int W = 0, H = 0, Stride = 0;
  std::vector<std::uint8_t> Px;

  FakePicture(int w, int h, int stride = 0) : W(w), H(h), Stride(stride ? stride : w * 4) {
    Px.assign(static_cast<std::size_t>(Stride) * (h > 0 ? h : 0), 0);
  }
  std::uint8_t* At(int x, int y) { return Px.data() + static_cast<std::size_t>(y) * Stride + x * 4; }
  const std::uint8_t* At(int x, int y) const { return Px.data() + static_cast<std::size_t>(y) * Stride + x * 4; }
  void Set(int x, int y, std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t a = 255) {
    std::uint8_t* p = At(x, y);
    p[0] = b, p[1] = g, p[2] = r, p[3] = a;
  }
  void Fill(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) Set(x, y, b, g, r);
  }
  // Every byte of the buffer, padding and alpha too, is noise.
  void Noise(std::mt19937& rng) { Noise(rng, {0, 0, W, H}, true); }
  // Noise inside r only; the padding past each row stays when pad is false.
  void Noise(std::mt19937& rng, Rect r, bool pad = false) {
    for (int y = r.Y0; y < r.Y1; ++y) {
      int x1 = pad ? Stride / 4 : r.X1;
      for (int x = r.X0; x < x1; ++x) {
        std::uint8_t* p = At(x, y);
        for (int c = 0; c < 4; ++c) p[c] = static_cast<std::uint8_t>(rng());
      }
    }
  }
  Frame AsFrame() const {
    Frame f;
    f.Width = W;
    f.Height = H;
    f.Stride = Stride;
    f.BGRA = Px;
    return f;
  }
};

// A random rectangle inside w x h; sometimes empty, sometimes one pixel.
inline Rect RandomRect(std::mt19937& rng, int w, int h) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n + 1)); };
  int x0 = pick(w), y0 = pick(h);
  int x1 = x0 + pick(std::max(1, (w - x0) / static_cast<int>(rng() % 4 + 1)));
  int y1 = y0 + pick(std::max(1, (h - y0) / static_cast<int>(rng() % 4 + 1)));
  return {x0, y0, std::min(x1, w), std::min(y1, h)};
}

}  // namespace fernlight::screen
