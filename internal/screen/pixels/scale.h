// Shrinking BGRA pictures: a separable two-tap (bilinear) resampler in 8-bit fixed
// point that keeps its intermediate picture between calls, so that only the rows
// that changed since the previous picture are computed again.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/screen/pixels/row_pool.h"
#include "internal/screen/types.h"

namespace fernlight::screen {

// One filter entry for one destination sample: it mixes source samples first and
// first + 1 with the weights w0 and w1 (in 1/256; w0 + w1 = 256).
struct tap2 {
  int first = 0;
  std::uint32_t w0 = 0, w1 = 0;
  friend bool operator==(const tap2&, const tap2&) = default;
};

// The filter of n source samples onto m destination samples (m entries).
std::vector<tap2> weights(int n, int m);

// Four destination columns whose sources lie within eight source pixels from
// base: which of them each column mixes, and the weights as bytes (for the
// vector path).
struct tapGroup {
  int base = -1;  // -1: the sources do not fit in one load
  std::int32_t idx[8] = {};
  std::uint8_t wt[32] = {};
};

// Scales w x h BGRA pictures to dw x dh. One caller at a time; mid keeps the
// horizontally filtered source rows from one call to the next.
class resampler {
 public:
  int w = 0, h = 0;               // source size
  int dw = 0, dh = 0;             // destination size
  std::vector<tap2> xs;           // one per destination column
  std::vector<tap2> ys;           // one per destination row
  std::vector<std::uint8_t> mid;  // h rows of dw pixels

  // Updates dst (dw x dh, stride dw * 4) for the source rows [lo, hi) that
  // changed. dst must hold this resampler's previous result, unless the caller
  // asks for all rows. Buffers too small for the sizes leave dst untouched.
  void scale(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, int stride, int lo, int hi,
             RowPool* pool = nullptr);

 private:
  friend resampler newResampler(int w, int h, int dw, int dh);
  // Precomputed forms of xs for the vector paths.
  std::vector<std::uint16_t> xw_;  // per destination column: w0 four times, then w1 four times
  std::vector<tapGroup> groups_;
  bool grouped_ = false;  // every group but the last fits
};

resampler newResampler(int w, int h, int dw, int dh);

// The rows of f to compute again: [0, Height) when all is set, the frame is
// Full or has no dirty rectangles; otherwise the bounding box of the non-empty
// dirty rectangles with one row of margin on each side (which may reach past
// the picture; callers clamp).
RowRange changedRows(const Frame& f, bool all);

}  // namespace fernlight::screen
