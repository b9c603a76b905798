#include "internal/screen/pixels/scale.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "internal/screen/fake_picture.h"
#include "internal/screen/pixels/simd.h"
#include "internal/screen/pixels/simd_levels_test.h"

namespace fernlight::screen {
namespace {

std::vector<tap2> slice(const std::vector<tap2>& v, std::size_t from, std::size_t n) {
  return {v.begin() + from, v.begin() + from + n};
}

TEST(Weights, MatchTheKnownFilters) {
  auto w = weights(1920, 1440);
  ASSERT_EQ(w.size(), 1440u);
  EXPECT_EQ(slice(w, 0, 4), (std::vector<tap2>{{0, 213, 43}, {1, 128, 128}, {2, 43, 213}, {4, 213, 43}}));
  EXPECT_EQ(w.back(), (tap2{1918, 43, 213}));

  auto half = weights(1920, 960);
  for (int i = 0; i < 960; ++i) ASSERT_EQ(half[i], (tap2{2 * i, 128, 128})) << i;

  struct Case {
    int n, m;
    std::vector<tap2> want;
  };
  const Case cases[] = {
      {3, 2, {{0, 192, 64}, {1, 64, 192}}},
      {2, 4, {{0, 256, 0}, {0, 192, 64}, {0, 64, 192}, {0, 0, 256}}},
      {1, 3, {{0, 256, 0}, {0, 256, 0}, {0, 256, 0}}},
      {5, 0, {}},
      {2, 1, {{0, 128, 128}}},
  };
  for (const Case& c : cases) EXPECT_EQ(weights(c.n, c.m), c.want) << c.n << " -> " << c.m;
}

TEST(Weights, AlwaysSumTo256AndStayInside) {
  for (int n : {2, 3, 7, 480, 1081, 1920}) {
    for (int m : {1, 2, 5, 640, 1440, 3000}) {
      auto w = weights(n, m);
      for (const tap2& t : w) {
        ASSERT_EQ(t.w0 + t.w1, 256u);
        ASSERT_GE(t.first, 0);
        ASSERT_LE(t.first + 1, n - 1) << n << " -> " << m;
      }
    }
  }
}

// The filter written out directly from its definition, to check the fast paths.
std::vector<std::uint8_t> referenceScale(const FakePicture& p, int dw, int dh) {
  auto xs = weights(p.W, dw), ys = weights(p.H, dh);
  std::vector<std::uint8_t> mid(static_cast<std::size_t>(p.H) * dw * 4);
  for (int y = 0; y < p.H; ++y)
    for (int x = 0; x < dw; ++x) {
      const std::uint8_t* a = p.At(xs[x].first, y);
      for (int c = 0; c < 3; ++c) mid[(y * dw + x) * 4 + c] = (xs[x].w0 * a[c] + xs[x].w1 * a[4 + c] + 128) >> 8;
      mid[(y * dw + x) * 4 + 3] = 255;
    }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(dw) * dh * 4);
  for (int y = 0; y < dh; ++y)
    for (int i = 0; i < dw * 4; ++i) {
      std::uint32_t a = mid[ys[y].first * dw * 4 + i], b = mid[(ys[y].first + 1) * dw * 4 + i];
      out[y * dw * 4 + i] = i % 4 == 3 ? 255 : (ys[y].w0 * a + ys[y].w1 * b + 128) >> 8;
    }
  return out;
}

TEST(Resampler, HalvingAveragesEachBlockRowByRow) {
  std::mt19937 rng(7);
  FakePicture p(64, 32);
  p.Noise(rng);
  resampler r = newResampler(64, 32, 32, 16);
  std::vector<std::uint8_t> dst(32 * 16 * 4);
  r.scale(dst, p.Px, p.Stride, 0, 32);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x)
      for (int c = 0; c < 4; ++c) {
        int a = p.At(2 * x, 2 * y)[c], b = p.At(2 * x + 1, 2 * y)[c];
        int cc = p.At(2 * x, 2 * y + 1)[c], d = p.At(2 * x + 1, 2 * y + 1)[c];
        int pp = (a + b + 1) / 2, q = (cc + d + 1) / 2;
        int want = c == 3 ? 255 : (pp + q + 1) / 2;
        ASSERT_EQ(dst[(y * 32 + x) * 4 + c], want) << x << "," << y << " byte " << c;
      }
}

TEST(Resampler, EveryVectorLevelGivesTheReferenceBytes) {
  struct Case {
    int w, h, dw, dh, pad;
  };
  const Case cases[] = {
      {1920, 1080, 1440, 810, 0}, {1920, 1080, 960, 540, 0}, {1366, 768, 1024, 576, 24},
      {37, 23, 19, 11, 4},        {5, 3, 3, 2, 0},           {2, 2, 1, 1, 0},
      {64, 9, 9, 64, 8},          {17, 17, 40, 33, 0},
  };
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    FakePicture p(c.w, c.h, c.w * 4 + c.pad);
    p.Noise(rng);
    auto want = referenceScale(p, c.dw, c.dh);
    for (SimdLevel level : kLevels) {
      SimdGuard g(level);
      RowPool pool(4);
      for (RowPool* pl : {static_cast<RowPool*>(nullptr), &pool}) {
        resampler r = newResampler(c.w, c.h, c.dw, c.dh);
        std::vector<std::uint8_t> dst(want.size());
        r.scale(dst, p.Px, p.Stride, 0, c.h, pl);
        ASSERT_EQ(dst, want) << c.w << "x" << c.h << " -> " << c.dw << "x" << c.dh << " level "
                             << static_cast<int>(level) << (pl ? " pool" : "");
      }
    }
  }
}

TEST(Resampler, DirtyRowsRecomputeOnlyTheRowsTheyReach) {
  FakePicture p(64, 1080);
  p.Fill(10, 20, 30);
  resampler r = newResampler(64, 1080, 32, 540);
  std::vector<std::uint8_t> dst(32 * 540 * 4);
  r.scale(dst, p.Px, p.Stride, 0, 1080);
  std::fill(dst.begin(), dst.end(), 0x11);

  Frame f = p.AsFrame();
  f.Dirty = {{0, 100, 64, 120}};
  RowRange rows = changedRows(f, false);
  EXPECT_EQ(rows, (RowRange{99, 121}));
  r.scale(dst, p.Px, p.Stride, rows.Lo, rows.Hi);
  for (int y = 0; y < 540; ++y) {
    bool written = dst[y * 32 * 4 + 3] == 255;
    EXPECT_EQ(written, y >= 49 && y <= 60) << "row " << y;
  }
}

TEST(Resampler, RangesAreClampedAndTinySourcesLeftAlone) {
  std::mt19937 rng(3);
  FakePicture p(40, 30);
  p.Noise(rng);
  auto want = referenceScale(p, 20, 15);
  struct Case {
    int lo, hi;
  };
  for (Case c : {Case{-1, 31}, Case{-100, 1000}, Case{0, 30}}) {
    resampler r = newResampler(40, 30, 20, 15);
    std::vector<std::uint8_t> dst(want.size());
    r.scale(dst, p.Px, p.Stride, c.lo, c.hi);
    EXPECT_EQ(dst, want) << c.lo << ".." << c.hi;
  }
  struct Tiny {
    int w, h, dw, dh, lo, hi;
  };
  const Tiny tiny[] = {{1, 30, 1, 15, 0, 30},
                       {40, 1, 20, 1, 0, 1},
                       {40, 30, 20, 15, 30, 40},
                       {40, 30, 20, 15, 5, 5},
                       {40, 30, 20, 15, -5, 0}};
  for (const Tiny& t : tiny) {
    resampler r = newResampler(t.w, t.h, t.dw, t.dh);
    std::vector<std::uint8_t> dst(static_cast<std::size_t>(t.dw) * t.dh * 4, 0x5A);
    r.scale(dst, p.Px, p.Stride, t.lo, t.hi);
    EXPECT_EQ(dst, std::vector<std::uint8_t>(dst.size(), 0x5A)) << t.w << "x" << t.h;
  }
}

TEST(Resampler, ShortBuffersAreNotWritten) {
  FakePicture p(40, 30);
  resampler r = newResampler(40, 30, 20, 15);
  std::vector<std::uint8_t> dst(20 * 15 * 4 - 1, 7);
  r.scale(dst, p.Px, p.Stride, 0, 30);
  EXPECT_EQ(dst, std::vector<std::uint8_t>(dst.size(), 7));
  std::vector<std::uint8_t> full(20 * 15 * 4, 7);
  r.scale(full, std::span(p.Px).first(p.Px.size() - 1), p.Stride, 0, 30);
  EXPECT_EQ(full, std::vector<std::uint8_t>(full.size(), 7));
}

TEST(ChangedRows, BoundingBoxWithMargin) {
  struct Case {
    std::vector<Rect> dirty;
    bool full, all;
    RowRange want;
  };
  const Case cases[] = {
      {{{0, 100, 10, 120}}, false, false, {99, 121}},
      {{}, false, false, {0, 50}},
      {{{0, 100, 10, 120}}, true, false, {0, 50}},
      {{{0, 100, 10, 120}}, false, true, {0, 50}},
      {{{0, 0, 5, 1}}, false, false, {-1, 2}},
      {{{0, 49, 5, 50}}, false, false, {48, 51}},
      {{{3, 10, 3, 20}, {0, 30, 4, 30}}, false, false, {-1, 1}},
      {{{3, 10, 3, 20}, {0, 30, 4, 35}, {1, 5, 2, 6}}, false, false, {4, 36}},
      {{{0, 20, 5, 25}, {7, 2, 9, 4}}, false, false, {1, 26}},
  };
  for (const Case& c : cases) {
    Frame f;
    f.Height = 50;
    f.Dirty = c.dirty;
    f.Full = c.full;
    EXPECT_EQ(changedRows(f, c.all), c.want) << c.dirty.size() << " rects";
  }
}

// Random pictures changed only inside their dirty rectangles: the partial path
// must leave exactly the picture that a full recompute gives.
TEST(Resampler, PartialUpdatesEqualAFullRecompute) {
  struct Case {
    int w, h, dw, dh;
  };
  const Case cases[] = {
      {320, 300, 240, 225}, {301, 257, 150, 128}, {64, 200, 63, 199}, {96, 80, 130, 190}, {200, 400, 100, 133}};
  std::mt19937 rng(2024);
  RowPool pool(4);
  for (const Case& c : cases) {
    for (SimdLevel level : kLevels) {
      SimdGuard g(level);
      FakePicture p(c.w, c.h, c.w * 4 + 8);
      p.Noise(rng);
      resampler r = newResampler(c.w, c.h, c.dw, c.dh);
      std::vector<std::uint8_t> dst(static_cast<std::size_t>(c.dw) * c.dh * 4);
      r.scale(dst, p.Px, p.Stride, 0, c.h, &pool);
      for (int step = 0; step < 40; ++step) {
        Frame f = p.AsFrame();
        int n = static_cast<int>(rng() % 4);
        for (int k = 0; k < n; ++k) {
          Rect d = RandomRect(rng, c.w, c.h);
          if (rng() % 2 == 0) d = {d.X0, d.Y0, d.X1, std::min(c.h, d.Y0 + 1 + static_cast<int>(rng() % 3))};
          p.Noise(rng, d);
          f.Dirty.push_back(d);
        }
        if (n == 0 && rng() % 3 == 0) {
          p.Noise(rng);
          f.Full = rng() % 2 == 0;  // either way the whole picture counts
        }
        f.BGRA = p.Px;
        RowRange rows = changedRows(f, false);
        r.scale(dst, p.Px, p.Stride, rows.Lo, rows.Hi, step % 2 ? &pool : nullptr);
        ASSERT_EQ(dst, referenceScale(p, c.dw, c.dh))
            << c.w << "x" << c.h << " -> " << c.dw << "x" << c.dh << " step " << step;
      }
    }
  }
}

}  // namespace
}  // namespace fernlight::screen
