#include "internal/screen/pixels/nv12.h"

#include <algorithm>

#include "internal/screen/pixels/simd.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define FL_X86 1
#endif

namespace fernlight::screen {

namespace {

// BT.601 video range. >> on negative values rounds toward minus infinity.
inline std::uint8_t lumaOf(int r, int g, int b) {
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}
inline int pixelU(int r, int g, int b) { return ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128; }
inline int pixelV(int r, int g, int b) { return ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128; }

// Full 2x2 blocks [j0, j1) of one row pair: four lumas, and U, V from the sums
// of the block, rounded once.
void blocksScalar(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv,
                  int j0, int j1) {
  for (int j = j0; j < j1; ++j) {
    const std::uint8_t* a = r0 + static_cast<std::size_t>(j) * 8;
    const std::uint8_t* b = r1 + static_cast<std::size_t>(j) * 8;
    y0[2 * j] = lumaOf(a[2], a[1], a[0]);
    y0[2 * j + 1] = lumaOf(a[6], a[5], a[4]);
    y1[2 * j] = lumaOf(b[2], b[1], b[0]);
    y1[2 * j + 1] = lumaOf(b[6], b[5], b[4]);
    int sb = a[0] + a[4] + b[0] + b[4];
    int sg = a[1] + a[5] + b[1] + b[5];
    int sr = a[2] + a[6] + b[2] + b[6];
    uv[2 * j] = static_cast<std::uint8_t>(((112 * sb - 38 * sr - 74 * sg + 512) >> 10) + 128);
    uv[2 * j + 1] = static_cast<std::uint8_t>(((112 * sr - 94 * sg - 18 * sb + 512) >> 10) + 128);
  }
}

// Chroma column i from the pixels of the block that exist, each pixel's chroma
// rounded on its own before the average.
void edgeColumn(const std::uint8_t* src, int stride, int w, int h, std::uint8_t* luma, int pw, std::uint8_t* uv, int cy,
                int i) {
  int su = 0, sv = 0, n = 0;
  for (int y = 2 * cy; y < 2 * cy + 2 && y < h; ++y) {
    for (int x = 2 * i; x < 2 * i + 2 && x < w; ++x) {
      const std::uint8_t* p = src + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
      luma[static_cast<std::size_t>(y) * pw + x] = lumaOf(p[2], p[1], p[0]);
      su += pixelU(p[2], p[1], p[0]);
      sv += pixelV(p[2], p[1], p[0]);
      ++n;
    }
  }
  if (n == 0) return;
  uv[2 * i] = static_cast<std::uint8_t>(su / n);
  uv[2 * i + 1] = static_cast<std::uint8_t>(sv / n);
}

#ifdef FL_X86
#define FL_SHUF_PS(a, b, imm) _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), imm))

// Four lumas (less 16) of pixels p..p+3 as 32-bit lanes.
inline __m128i luma4(__m128i px, __m128i coef) {
  const __m128i zero = _mm_setzero_si128();
  __m128i ml = _mm_madd_epi16(_mm_unpacklo_epi8(px, zero), coef);
  __m128i mh = _mm_madd_epi16(_mm_unpackhi_epi8(px, zero), coef);
  __m128i sum = _mm_add_epi32(FL_SHUF_PS(ml, mh, _MM_SHUFFLE(2, 0, 2, 0)), FL_SHUF_PS(ml, mh, _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm_srli_epi32(_mm_add_epi32(sum, _mm_set1_epi32(128)), 8);
}

// U, V, U, V of two blocks from the vertical sums of their four pixels.
inline __m128i chroma2(__m128i sl, __m128i sh, __m128i cu, __m128i cv) {
  __m128i blk = _mm_add_epi16(_mm_unpacklo_epi64(sl, sh), _mm_unpackhi_epi64(sl, sh));
  __m128i mu = _mm_madd_epi16(blk, cu), mv = _mm_madd_epi16(blk, cv);
  __m128i s = _mm_add_epi32(FL_SHUF_PS(mu, mv, _MM_SHUFFLE(2, 0, 2, 0)), FL_SHUF_PS(mu, mv, _MM_SHUFFLE(3, 1, 3, 1)));
  s = _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(s, _mm_set1_epi32(512)), 10), _mm_set1_epi32(128));
  return _mm_shuffle_epi32(s, _MM_SHUFFLE(3, 1, 2, 0));
}

// Blocks from j in steps of four (eight pixels); returns where it stopped.
int blocksSSE2(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv,
               int j, int j1) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i cy = _mm_setr_epi16(25, 129, 66, 0, 25, 129, 66, 0);
  const __m128i cu = _mm_setr_epi16(112, -74, -38, 0, 112, -74, -38, 0);
  const __m128i cv = _mm_setr_epi16(-18, -94, 112, 0, -18, -94, 112, 0);
  const __m128i sixteen = _mm_set1_epi8(16);
  for (; j + 4 <= j1; j += 4) {
    const std::size_t o = static_cast<std::size_t>(j) * 8;
    __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + o));
    __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + o + 16));
    __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + o));
    __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + o + 16));
    __m128i ya = _mm_packs_epi32(luma4(a0, cy), luma4(a1, cy));
    __m128i yb = _mm_packs_epi32(luma4(b0, cy), luma4(b1, cy));
    __m128i ys = _mm_add_epi8(_mm_packus_epi16(ya, yb), sixteen);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(y0 + 2 * j), ys);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(y1 + 2 * j), _mm_srli_si128(ys, 8));
    __m128i c0 = chroma2(_mm_add_epi16(_mm_unpacklo_epi8(a0, zero), _mm_unpacklo_epi8(b0, zero)),
                         _mm_add_epi16(_mm_unpackhi_epi8(a0, zero), _mm_unpackhi_epi8(b0, zero)), cu, cv);
    __m128i c1 = chroma2(_mm_add_epi16(_mm_unpacklo_epi8(a1, zero), _mm_unpacklo_epi8(b1, zero)),
                         _mm_add_epi16(_mm_unpackhi_epi8(a1, zero), _mm_unpackhi_epi8(b1, zero)), cu, cv);
    __m128i w = _mm_packs_epi32(c0, c1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(uv + 2 * j), _mm_packus_epi16(w, w));
  }
  return j;
}

#define FL_SHUF_PS256(a, b, imm) \
  _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), imm))

// Luma with pmaddubsw: each pixel becomes B, G, R, G and is weighted 25, 97,
// 66, 32 (97 + 32 = 129), so that neither pair sum leaves 16 signed bits; the
// pairs are added as unsigned 16-bit words, which hold the whole sum.
// ((S + 128) >> 8) + 16 is (S + 4224) >> 8.
__attribute__((target("avx2"))) inline __m256i lumaWords(__m256i a, __m256i b) {
  const __m256i order = _mm256_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13, 0, 1, 2, 1, 4, 5, 6, 5, 8,
                                         9, 10, 9, 12, 13, 14, 13);
  const __m256i coef = _mm256_setr_epi8(25, 97, 66, 32, 25, 97, 66, 32, 25, 97, 66, 32, 25, 97, 66, 32, 25, 97, 66, 32,
                                        25, 97, 66, 32, 25, 97, 66, 32, 25, 97, 66, 32);
  __m256i ma = _mm256_maddubs_epi16(_mm256_shuffle_epi8(a, order), coef);
  __m256i mb = _mm256_maddubs_epi16(_mm256_shuffle_epi8(b, order), coef);
  // Lane 0: pixels 0-3 and 8-11; lane 1: 4-7 and 12-15.
  __m256i sum = _mm256_hadd_epi16(ma, mb);
  return _mm256_srli_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(4224)), 8);
}

// The sums of the two 2x2 blocks in each lane, as 16-bit B, G, R, A: each row's
// horizontal pairs are put side by side and added with pmaddubsw by ones.
__attribute__((target("avx2"))) inline __m256i blockSums(__m256i a, __m256i b) {
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3, 7,
                                         8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  return _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(a, pairs), ones),
                          _mm256_maddubs_epi16(_mm256_shuffle_epi8(b, pairs), ones));
}

// U, V, U, V of two blocks per lane; ((x + 512) >> 10) + 128 is
// (x + 512 + 128 * 1024) >> 10.
__attribute__((target("avx2"))) inline __m256i chroma4(__m256i blk, __m256i cu, __m256i cv) {
  __m256i mu = _mm256_madd_epi16(blk, cu), mv = _mm256_madd_epi16(blk, cv);
  __m256i s =
      _mm256_add_epi32(FL_SHUF_PS256(mu, mv, _MM_SHUFFLE(2, 0, 2, 0)), FL_SHUF_PS256(mu, mv, _MM_SHUFFLE(3, 1, 3, 1)));
  s = _mm256_srai_epi32(_mm256_add_epi32(s, _mm256_set1_epi32(512 + 128 * 1024)), 10);
  return _mm256_shuffle_epi32(s, _MM_SHUFFLE(3, 1, 2, 0));
}

// n0 and n1 are the rows to be converted next, fetched ahead at the same
// columns: the loop reads two rows at once and runs faster than the
// processor's own prefetching feeds it from memory.
__attribute__((target("avx2"))) int blocksAVX2(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0,
                                               std::uint8_t* y1, std::uint8_t* uv, int j, int j1,
                                               const std::uint8_t* n0, const std::uint8_t* n1) {
  const __m256i cu = _mm256_setr_epi16(112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0);
  const __m256i cv = _mm256_setr_epi16(-18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0);
  const __m256i lumaOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i uvOrder = _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5);
  for (; j + 8 <= j1; j += 8) {
    const std::size_t o = static_cast<std::size_t>(j) * 8;
    _mm_prefetch(reinterpret_cast<const char*>(n0 + o), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(n1 + o), _MM_HINT_T0);
    __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + o));
    __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + o + 32));
    __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + o));
    __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + o + 32));
    // Bytes in dwords of four lumas: row 0 then row 1, put in order at once.
    __m256i ys = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lumaWords(a0, a1), lumaWords(b0, b1)), lumaOrder);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + 2 * j), _mm256_castsi256_si128(ys));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + 2 * j), _mm256_extracti128_si256(ys, 1));
    __m256i c0 = chroma4(blockSums(a0, b0), cu, cv);
    __m256i c1 = chroma4(blockSums(a1, b1), cu, cv);
    __m256i w = _mm256_packs_epi32(c0, c1);
    __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(w, w), uvOrder);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 2 * j), _mm256_castsi256_si128(bytes));
  }
  return j;
}
#endif

}  // namespace

std::size_t NV12Size(int w, int h) {
  if (w <= 0 || h <= 0) return 0;
  std::size_t pw = static_cast<std::size_t>(w) + (w & 1);
  std::size_t ph = static_cast<std::size_t>(h) + (h & 1);
  return pw * ph * 3 / 2;
}

void convertRows(const std::uint8_t* src, int stride, int w, int h, std::uint8_t* luma, std::uint8_t* chroma, int cw,
                 int cy0, int cy1) {
  const int pw = 2 * cw;
  const SimdLevel level = ActiveSimd();
  for (int cy = cy0; cy < cy1; ++cy) {
    std::uint8_t* uv = chroma + static_cast<std::size_t>(cy) * pw;
    if (2 * cy + 1 < h) {
      const std::uint8_t* r0 = src + static_cast<std::size_t>(2 * cy) * stride;
      const std::uint8_t* r1 = r0 + stride;
      std::uint8_t* y0 = luma + static_cast<std::size_t>(2 * cy) * pw;
      std::uint8_t* y1 = y0 + pw;
      const int blocks = w / 2;
      int j = 0;
#ifdef FL_X86
      if (level == SimdLevel::AVX2) {
        // The next row pair of this run when it is a full one, else these rows again.
        const bool ahead = cy + 1 < cy1 && 2 * cy + 3 < h;
        const std::uint8_t* n0 = ahead ? r1 + stride : r0;
        j = blocksAVX2(r0, r1, y0, y1, uv, j, blocks, n0, ahead ? n0 + stride : r1);
      }
      if (level >= SimdLevel::SSE2) j = blocksSSE2(r0, r1, y0, y1, uv, j, blocks);
#endif
      (void)level;
      blocksScalar(r0, r1, y0, y1, uv, j, blocks);
      if (w % 2 == 1) edgeColumn(src, stride, w, h, luma, pw, uv, cy, blocks);
    } else {
      for (int i = 0; i < cw; ++i) edgeColumn(src, stride, w, h, luma, pw, uv, cy, i);
    }
  }
}

RowParts nv12Runs(int cy0, int cy1, int processors) {
  RowParts p;
  const int m = std::min(processors, 8);
  const int n = cy1 - cy0;
  if (m < 1 || n < 64) return p;
  const int t = (n + m - 1) / m;
  for (int k = 0; k < m; ++k) {
    int a = cy0 + k * t, b = std::min(cy1, cy0 + (k + 1) * t);
    if (a < b) p.Runs[p.Count++] = {a, b};
  }
  return p;
}

void BGRAToNV12Rows(std::span<const std::uint8_t> src, int stride, int w, int h, std::span<std::uint8_t> nv12, int y0,
                    int y1, RowPool* pool) {
  if (w <= 0 || h <= 0) return;
  const int pw = w + (w & 1), ph = h + (h & 1);
  const int cw = pw / 2, ch = ph / 2;
  const std::size_t rowBytes = static_cast<std::size_t>(w) * 4;
  if (stride < 0 || static_cast<std::size_t>(stride) < rowBytes ||
      src.size() < static_cast<std::size_t>(h - 1) * stride + rowBytes || nv12.size() < NV12Size(w, h))
    return;
  const int cy0 = std::max(y0, 0) / 2;
  const int cy1 = static_cast<int>(std::min<std::int64_t>((static_cast<std::int64_t>(y1) + 1) / 2, ch));
  if (cy0 >= cy1) return;
  std::uint8_t* luma = nv12.data();
  std::uint8_t* chroma = luma + static_cast<std::size_t>(pw) * ph;
  RowParts runs = nv12Runs(cy0, cy1, pool ? pool->Processors() : 1);
  if (runs.Count == 0 || pool == nullptr) {
    convertRows(src.data(), stride, w, h, luma, chroma, cw, cy0, cy1);
    return;
  }
  pool->Run(runs.View(), [&](RowRange r) { convertRows(src.data(), stride, w, h, luma, chroma, cw, r.Lo, r.Hi); });
}

}  // namespace fernlight::screen
