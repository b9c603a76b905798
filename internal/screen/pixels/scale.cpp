#include "internal/screen/pixels/scale.h"

#include <algorithm>
#include <cstring>

#include "internal/screen/pixels/simd.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define FL_X86 1
#endif

namespace fernlight::screen {

std::vector<tap2> weights(int n, int m) {
  std::vector<tap2> out;
  if (m <= 0) return out;
  out.reserve(static_cast<std::size_t>(m));
  const std::int64_t m2 = 2 * static_cast<std::int64_t>(m);
  for (int i = 0; i < m; ++i) {
    std::int64_t num = static_cast<std::int64_t>(n) * (2 * static_cast<std::int64_t>(i) + 1) - m;
    if (num < 0) num = 0;
    std::int64_t first = num / m2;
    std::int64_t frac = ((num - first * m2) * 256 + m) / m2;
    if (first >= static_cast<std::int64_t>(n) - 1) {
      first = n < 2 ? 0 : n - 2;
      frac = n < 2 ? 0 : 256;
    }
    out.push_back({static_cast<int>(first), static_cast<std::uint32_t>(256 - frac), static_cast<std::uint32_t>(frac)});
  }
  return out;
}

resampler newResampler(int w, int h, int dw, int dh) {
  resampler r;
  r.w = w;
  r.h = h;
  r.dw = dw;
  r.dh = dh;
  r.xs = weights(w, dw);
  r.ys = weights(h, dh);
  if (h > 0 && dw > 0) r.mid.assign(static_cast<std::size_t>(h) * dw * 4, 0);
  r.xw_.resize(r.xs.size() * 8);
  for (std::size_t x = 0; x < r.xs.size(); ++x) {
    for (int k = 0; k < 4; ++k) {
      r.xw_[x * 8 + k] = static_cast<std::uint16_t>(r.xs[x].w0);
      r.xw_[x * 8 + 4 + k] = static_cast<std::uint16_t>(r.xs[x].w1);
    }
  }
  // A tap with the whole weight on one sample mixes that sample with itself at
  // 128 and 128, so that every byte weight stays below 256.
  const int groups = dw / 4;
  r.groups_.resize(groups > 0 ? groups : 0);
  int misfits = 0;
  for (int g = 0; g < groups; ++g) {
    tapGroup& gr = r.groups_[g];
    int i0[4], i1[4];
    std::uint32_t a[4], b[4];
    for (int j = 0; j < 4; ++j) {
      const tap2 t = r.xs[4 * g + j];
      if (t.w1 == 0 || t.w0 == 0) {
        i0[j] = i1[j] = t.w1 == 0 ? t.first : t.first + 1;
        a[j] = b[j] = 128;
      } else {
        i0[j] = t.first;
        i1[j] = t.first + 1;
        a[j] = t.w0;
        b[j] = t.w1;
      }
    }
    int base = *std::min_element(i0, i0 + 4);
    int top = *std::max_element(i1, i1 + 4);
    if (top - base > 7 || base + 8 > w) {
      ++misfits;
      continue;
    }
    gr.base = base;
    for (int j = 0; j < 4; ++j) {
      gr.idx[2 * j] = i0[j] - base;
      gr.idx[2 * j + 1] = i1[j] - base;
      for (int c = 0; c < 4; ++c) {
        gr.wt[8 * j + 2 * c] = static_cast<std::uint8_t>(a[j]);
        gr.wt[8 * j + 2 * c + 1] = static_cast<std::uint8_t>(b[j]);
      }
    }
  }
  r.grouped_ = groups > 0 && misfits <= 1 && (misfits == 0 || r.groups_.back().base < 0);
  return r;
}

RowRange changedRows(const Frame& f, bool all) {
  if (all || f.Full || f.Dirty.empty()) return {0, f.Height};
  Rect box;
  bool empty = true;
  for (const Rect& r : f.Dirty) {
    if (r.X1 <= r.X0 || r.Y1 <= r.Y0) continue;
    if (empty) {
      box = r;
      empty = false;
      continue;
    }
    box.X0 = std::min(box.X0, r.X0);
    box.Y0 = std::min(box.Y0, r.Y0);
    box.X1 = std::max(box.X1, r.X1);
    box.Y1 = std::max(box.Y1, r.Y1);
  }
  return {box.Y0 - 1, box.Y1 + 1};
}

namespace {

// One source row through the horizontal filter. Every product of a weight
// (at most 256) and a byte, plus the rounding term, fits in 16 unsigned bits.
void hrowScalar(const std::uint8_t* s, std::uint8_t* d, const tap2* xs, int from, int to) {
  for (int x = from; x < to; ++x) {
    const tap2 t = xs[x];
    const std::uint8_t* p = s + static_cast<std::size_t>(t.first) * 4;
    std::uint8_t* o = d + static_cast<std::size_t>(x) * 4;
    for (int c = 0; c < 3; ++c) o[c] = static_cast<std::uint8_t>((t.w0 * p[c] + t.w1 * p[4 + c] + 128) >> 8);
    o[3] = 255;
  }
}

void vrowScalar(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* d, std::uint32_t w0, std::uint32_t w1,
                int from, int pixels) {
  for (int x = from; x < pixels; ++x) {
    for (int c = 0; c < 3; ++c) {
      std::size_t i = static_cast<std::size_t>(x) * 4 + c;
      d[i] = static_cast<std::uint8_t>((w0 * a[i] + w1 * b[i] + 128) >> 8);
    }
    d[static_cast<std::size_t>(x) * 4 + 3] = 255;
  }
}

#ifdef FL_X86
inline __m128i load8(const std::uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

// Two destination pixels from their source pairs: lanes of 16 bits, the pair's
// first pixel times w0 and its second times w1, then the two halves summed.
void hrowSSE2(const std::uint8_t* s, std::uint8_t* d, const tap2* xs, const std::uint16_t* xw, int dw) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi16(128);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  int x = 0;
  for (; x + 4 <= dw; x += 4) {
    __m128i r[2];
    for (int k = 0; k < 2; ++k) {
      int xa = x + 2 * k;
      __m128i pa = _mm_unpacklo_epi8(load8(s + static_cast<std::size_t>(xs[xa].first) * 4), zero);
      __m128i pb = _mm_unpacklo_epi8(load8(s + static_cast<std::size_t>(xs[xa + 1].first) * 4), zero);
      __m128i ma = _mm_mullo_epi16(pa, _mm_loadu_si128(reinterpret_cast<const __m128i*>(xw + xa * 8)));
      __m128i mb = _mm_mullo_epi16(pb, _mm_loadu_si128(reinterpret_cast<const __m128i*>(xw + xa * 8 + 8)));
      __m128i sum = _mm_add_epi16(_mm_unpacklo_epi64(ma, mb), _mm_unpackhi_epi64(ma, mb));
      r[k] = _mm_srli_epi16(_mm_add_epi16(sum, round), 8);
    }
    __m128i out = _mm_or_si128(_mm_packus_epi16(r[0], r[1]), alpha);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + static_cast<std::size_t>(x) * 4), out);
  }
  hrowScalar(s, d, xs, x, dw);
}

__attribute__((target("avx2"))) void hrowAVX2(const std::uint8_t* s, std::uint8_t* d, const tap2* xs,
                                              const std::uint16_t* xw, int dw) {
  const __m256i round = _mm256_set1_epi16(128);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int x = 0;
  for (; x + 8 <= dw; x += 8) {
    __m256i m[4];
    for (int k = 0; k < 4; ++k) {
      int xa = x + 2 * k;
      __m128i pair = _mm_unpacklo_epi64(load8(s + static_cast<std::size_t>(xs[xa].first) * 4),
                                        load8(s + static_cast<std::size_t>(xs[xa + 1].first) * 4));
      m[k] = _mm256_mullo_epi16(_mm256_cvtepu8_epi16(pair),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xw + xa * 8)));
    }
    // Lane 0 holds pixels x, x+2, x+4, x+6 and lane 1 the odd ones.
    __m256i s0 = _mm256_add_epi16(_mm256_unpacklo_epi64(m[0], m[1]), _mm256_unpackhi_epi64(m[0], m[1]));
    __m256i s1 = _mm256_add_epi16(_mm256_unpacklo_epi64(m[2], m[3]), _mm256_unpackhi_epi64(m[2], m[3]));
    s0 = _mm256_srli_epi16(_mm256_add_epi16(s0, round), 8);
    s1 = _mm256_srli_epi16(_mm256_add_epi16(s1, round), 8);
    __m256i out = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(s0, s1), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + static_cast<std::size_t>(x) * 4), _mm256_or_si256(out, alpha));
  }
  hrowScalar(s, d, xs, x, dw);
}

// Four destination columns per load: the columns' sample pairs are picked out of
// eight source pixels and interleaved channel by channel, the bytes made signed
// (less 128), and weighted with pmaddubsw; adding 128 x 256 back and the
// rounding term gives the same bytes as the plain formula.
__attribute__((target("avx2"))) void hrowGroupsAVX2(const std::uint8_t* s, std::uint8_t* d, const tapGroup* gs,
                                                    int groups, const tap2* xs, int dw) {
  const __m256i interleave = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3,
                                              7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i bias = _mm256_set1_epi16(static_cast<short>(0x8080));
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  int g = 0;
  for (; g < groups && gs[g].base >= 0; ++g) {
    const tapGroup& gr = gs[g];
    __m256i win = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + static_cast<std::size_t>(gr.base) * 4));
    __m256i pairs = _mm256_permutevar8x32_epi32(win, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gr.idx)));
    pairs = _mm256_xor_si256(_mm256_shuffle_epi8(pairs, interleave), flip);
    __m256i v = _mm256_maddubs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(gr.wt)), pairs);
    v = _mm256_srli_epi16(_mm256_add_epi16(v, bias), 8);
    __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + static_cast<std::size_t>(g) * 16),
                     _mm_or_si128(_mm256_castsi256_si128(packed), alpha));
  }
  hrowScalar(s, d, xs, 4 * g, dw);
}

void vrowSSE2(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* d, std::uint32_t w0, std::uint32_t w1,
              int pixels) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi16(128);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  const __m128i k0 = _mm_set1_epi16(static_cast<short>(w0));
  const __m128i k1 = _mm_set1_epi16(static_cast<short>(w1));
  int x = 0;
  for (; x + 4 <= pixels; x += 4) {
    __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x * 4));
    __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x * 4));
    __m128i lo = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(va, zero), k0),
                               _mm_mullo_epi16(_mm_unpacklo_epi8(vb, zero), k1));
    __m128i hi = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(va, zero), k0),
                               _mm_mullo_epi16(_mm_unpackhi_epi8(vb, zero), k1));
    lo = _mm_srli_epi16(_mm_add_epi16(lo, round), 8);
    hi = _mm_srli_epi16(_mm_add_epi16(hi, round), 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x * 4), _mm_or_si128(_mm_packus_epi16(lo, hi), alpha));
  }
  vrowScalar(a, b, d, w0, w1, x, pixels);
}

// Rows a and b interleaved byte by byte, made signed and weighted with
// pmaddubsw, as in the horizontal pass; a whole weight on one row copies it.
__attribute__((target("avx2"))) void vrowAVX2(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* d,
                                              std::uint32_t w0, std::uint32_t w1, int pixels) {
  if (w1 == 0 || w0 == 0) {
    const std::uint8_t* from = w1 == 0 ? a : b;
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    int x = 0;
    for (; x + 8 <= pixels; x += 8) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + x * 4));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x * 4), _mm256_or_si256(v, alpha));
    }
    vrowScalar(a, b, d, w0, w1, x, pixels);
    return;
  }
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i bias = _mm256_set1_epi16(static_cast<short>(0x8080));
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  const __m256i k = _mm256_set1_epi16(static_cast<short>(w0 | (w1 << 8)));
  int x = 0;
  for (; x + 8 <= pixels; x += 8) {
    __m256i va = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + x * 4)), flip);
    __m256i vb = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + x * 4)), flip);
    __m256i lo = _mm256_maddubs_epi16(k, _mm256_unpacklo_epi8(va, vb));
    __m256i hi = _mm256_maddubs_epi16(k, _mm256_unpackhi_epi8(va, vb));
    lo = _mm256_srli_epi16(_mm256_add_epi16(lo, bias), 8);
    hi = _mm256_srli_epi16(_mm256_add_epi16(hi, bias), 8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x * 4), _mm256_or_si256(_mm256_packus_epi16(lo, hi), alpha));
  }
  vrowScalar(a, b, d, w0, w1, x, pixels);
}
#endif

void hrow(SimdLevel level, const std::uint8_t* s, std::uint8_t* d, const tap2* xs, const std::uint16_t* xw,
          const tapGroup* gs, int groups, int dw) {
#ifdef FL_X86
  if (level == SimdLevel::AVX2 && gs) return hrowGroupsAVX2(s, d, gs, groups, xs, dw);
  if (level == SimdLevel::AVX2) return hrowAVX2(s, d, xs, xw, dw);
  if (level == SimdLevel::SSE2) return hrowSSE2(s, d, xs, xw, dw);
#endif
  (void)level;
  (void)xw;
  (void)gs;
  (void)groups;
  hrowScalar(s, d, xs, 0, dw);
}

void vrow(SimdLevel level, const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* d, std::uint32_t w0,
          std::uint32_t w1, int pixels) {
  // Alpha is set rather than filtered: a mid row that was never filtered still
  // holds zeros.
#ifdef FL_X86
  if (level == SimdLevel::AVX2) return vrowAVX2(a, b, d, w0, w1, pixels);
  if (level == SimdLevel::SSE2) return vrowSSE2(a, b, d, w0, w1, pixels);
#endif
  (void)level;
  vrowScalar(a, b, d, w0, w1, 0, pixels);
}

}  // namespace

void resampler::scale(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, int stride, int lo, int hi,
                      RowPool* pool) {
  lo = std::max(lo, 0);
  hi = std::min(hi, h);
  if (hi <= lo || w < 2 || h < 2 || dw < 1 || dh < 1) return;
  // The caller guarantees the sizes; a mismatch is a bug that must not write
  // out of bounds.
  const std::size_t rowBytes = static_cast<std::size_t>(w) * 4;
  const std::size_t dRow = static_cast<std::size_t>(dw) * 4;
  if (stride < 0 || static_cast<std::size_t>(stride) < rowBytes ||
      src.size() < static_cast<std::size_t>(h - 1) * stride + rowBytes || dst.size() < dRow * dh ||
      mid.size() < dRow * h || xs.size() != static_cast<std::size_t>(dw) || ys.size() != static_cast<std::size_t>(dh))
    return;

  const SimdLevel level = ActiveSimd();
  parallelRows(pool, lo, hi, 64, [&](int a, int b) {
    for (int y = a; y < b; ++y) {
      hrow(level, src.data() + static_cast<std::size_t>(y) * stride, mid.data() + y * dRow, xs.data(), xw_.data(),
           grouped_ ? groups_.data() : nullptr, static_cast<int>(groups_.size()), dw);
    }
  });

  std::int64_t y0 = std::max<std::int64_t>(static_cast<std::int64_t>(dh) * lo / h - 1, 0);
  std::int64_t y1 = std::min<std::int64_t>((static_cast<std::int64_t>(dh) * hi + h - 1) / h + 1, dh);
  if (dh > h) {
    // Enlarging, several destination rows share one source row and the window
    // above misses some of the rows that read [lo, hi); widen it.
    std::int64_t e = (static_cast<std::int64_t>(dh) + 2 * h - 1) / (2 * h);
    y0 = std::max<std::int64_t>(y0 - e, 0);
    y1 = std::min<std::int64_t>(y1 + e, dh);
  }
  parallelRows(pool, static_cast<int>(y0), static_cast<int>(y1), 64, [&](int a, int b) {
    for (int y = a; y < b; ++y) {
      const tap2 t = ys[y];
      if (!(t.first < hi && lo < t.first + 2)) continue;
      vrow(level, mid.data() + t.first * dRow, mid.data() + (t.first + 1) * dRow, dst.data() + y * dRow, t.w0, t.w1,
           dw);
    }
  });
}

}  // namespace fernlight::screen
