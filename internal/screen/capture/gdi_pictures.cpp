#include "internal/screen/capture/gdi_pictures.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace fernlight::screen {

std::optional<Monitor> findMonitor(const std::vector<Monitor>& list, const Monitor& m) {
  if (!m.Name.empty()) {
    for (const Monitor& c : list) {
      if (c.Name == m.Name) return c;
    }
  }
  for (const Monitor& c : list) {
    if (c.Left == m.Left && c.Top == m.Top && c.Width == m.Width && c.Height == m.Height) return c;
  }
  return std::nullopt;
}

namespace {

// Comparisons of our own: the C library's memcmp may go byte by byte (msvcrt's does
// under Wine), and a still screen costs two readings of the whole picture.
std::uint64_t word(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Whether the n bytes (a multiple of 4) at a and b differ.
bool differs(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const std::uint64_t d = (word(a + i) ^ word(b + i)) | (word(a + i + 8) ^ word(b + i + 8)) |
                            (word(a + i + 16) ^ word(b + i + 16)) | (word(a + i + 24) ^ word(b + i + 24));
    if (d) return true;
  }
  return std::memcmp(a + i, b + i, n - i) != 0;
}

bool pixelDiffers(const std::uint8_t* a, const std::uint8_t* b, int x) {
  return std::memcmp(a + 4 * x, b + 4 * x, 4) != 0;
}

// The first pixel of [x, limit) that differs, else limit; eight at a time first.
int firstDiffering(const std::uint8_t* a, const std::uint8_t* b, int x, int limit) {
  while (x + 8 <= limit && !differs(a + 4 * x, b + 4 * x, 32)) x += 8;
  while (x < limit && !pixelDiffers(a, b, x)) ++x;
  return x;
}

// One past the last pixel of [limit, r) that differs, else limit.
int lastDiffering(const std::uint8_t* a, const std::uint8_t* b, int r, int limit) {
  while (r - 8 >= limit && !differs(a + 4 * (r - 8), b + 4 * (r - 8), 32)) r -= 8;
  while (r > limit && !pixelDiffers(a, b, r - 1)) --r;
  return r;
}

}  // namespace

void gdiPictures::Reset(int width, int height) {
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  pic_.assign(std::size_t(width_) * std::size_t(height_) * 4, 0);
  first_ = true;
  pointer_ = {};
}

void gdiPictures::Clear() {
  pic_ = {};
  width_ = height_ = 0;
  first_ = false;
  pointer_ = {};
}

gdiPictures::changed gdiPictures::takeRows(const std::uint8_t* shot, int y0, int y1) {
  const std::size_t row = std::size_t(width_) * 4;
  changed c{height_, 0, width_, 0};
  for (int y = y0; y < y1; ++y) {
    const std::uint8_t* a = shot + y * row;
    std::uint8_t* b = pic_.data() + y * row;
    if (!differs(a, b, row)) continue;
    c.top = std::min(c.top, y);
    c.bottom = y + 1;
    c.left = std::min(c.left, firstDiffering(a, b, 0, c.left));
    c.right = std::max(c.right, lastDiffering(a, b, width_, c.right));
    std::memcpy(b, a, row);
  }
  return c;
}

gdiPictures::Outcome gdiPictures::Take(std::span<const std::uint8_t> shot, const Pointer& p) {
  Outcome out;
  if (shot.size() < pic_.size()) return out;
  if (first_ || width_ == 0) {
    std::memcpy(pic_.data(), shot.data(), pic_.size());
    out.verdict = Verdict::Picture;
    out.full = true;
    first_ = false;
    pointer_ = p;
    return out;
  }
  const changed c = takeRows(shot.data(), 0, height_);
  if (c.top >= c.bottom) {
    if (p == pointer_) return out;
    pointer_ = p;
    out.verdict = Verdict::PointerOnly;
    return out;
  }
  out.verdict = Verdict::Picture;
  out.dirty.push_back(Rect{.X0 = c.left, .Y0 = c.top, .X1 = std::max(c.right, c.left), .Y1 = c.bottom});
  pointer_ = p;
  return out;
}

base::Result<std::optional<Frame>> gdiPictures::Hand(std::span<const std::uint8_t> shot, const Pointer& p,
                                                     Duration timeout, const std::function<void(Duration)>& sleep) {
  Outcome o = Take(shot, p);
  Frame f;
  f.Width = width_;
  f.Height = height_;
  f.Pointer = p;
  if (o.verdict != Verdict::Picture) {
    if (timeout > Duration::zero()) sleep(timeout);
    // A still screen with a still pointer is no news: the capture loop's idle pass
    // then serves key frames, refreshes and reports.
    if (o.verdict == Verdict::Unchanged) return base::Fail(ErrTimeout);
    return f;
  }
  f.Stride = width_ * 4;
  f.BGRA = pic_;
  f.Full = o.full;
  f.Dirty = std::move(o.dirty);
  return f;
}

}  // namespace fernlight::screen
