#include "internal/screen/gdi_pictures.h"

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

void gdiPictures::Reset(int width, int height) {
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  const std::size_t bytes = std::size_t(width_) * std::size_t(height_) * 4;
  buf_.assign(bytes, 0);
  prev_.assign(bytes, 0);
  first_ = true;
  pointer_ = {};
}

void gdiPictures::Clear() {
  buf_ = {};
  prev_ = {};
  width_ = height_ = 0;
  first_ = false;
  pointer_ = {};
}

gdiPictures::Outcome gdiPictures::Take(const Pointer& p) {
  Outcome out;
  const std::size_t row = std::size_t(width_) * 4;
  auto rowDiffers = [&](int y) { return std::memcmp(&buf_[y * row], &prev_[y * row], row) != 0; };
  int top = 0;
  if (!first_ && buf_.size() == prev_.size()) {
    while (top < height_ && !rowDiffers(top)) ++top;
    if (top == height_) {
      if (p == pointer_) return out;
      pointer_ = p;
      out.verdict = Verdict::PointerOnly;
      return out;
    }
  }
  out.verdict = Verdict::Picture;
  if (first_ || row == 0) {
    out.full = true;
  } else {
    // One rectangle around the change: the rows that differ, and within them the
    // columns, from either side.
    int bottom = height_;
    while (bottom > top + 1 && !rowDiffers(bottom - 1)) --bottom;
    int left = width_, right = 0;
    for (int y = top; y < bottom; ++y) {
      const auto* a = reinterpret_cast<const std::uint8_t*>(&buf_[y * row]);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&prev_[y * row]);
      int x = 0;
      while (x < left && std::memcmp(a + 4 * x, b + 4 * x, 4) == 0) ++x;
      left = std::min(left, x);
      int r = width_;
      while (r > right && std::memcmp(a + 4 * (r - 1), b + 4 * (r - 1), 4) == 0) --r;
      right = std::max(right, r);
    }
    out.dirty.push_back(Rect{.X0 = left, .Y0 = top, .X1 = std::max(right, left), .Y1 = bottom});
  }
  first_ = false;
  pointer_ = p;
  std::swap(buf_, prev_);
  return out;
}

base::Result<std::optional<Frame>> gdiPictures::Hand(const Pointer& p, Duration timeout,
                                                     const std::function<void(Duration)>& sleep) {
  Outcome o = Take(p);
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
  f.BGRA = prev_;
  f.Full = o.full;
  f.Dirty = std::move(o.dirty);
  return f;
}

}  // namespace fernlight::screen
