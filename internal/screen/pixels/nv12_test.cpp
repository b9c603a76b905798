#include "internal/screen/pixels/nv12.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "internal/screen/fake_picture.h"
#include "internal/screen/pixels/scale.h"
#include "internal/screen/pixels/simd.h"
#include "internal/screen/pixels/simd_levels_test.h"

namespace fernlight::screen {
namespace {

constexpr std::uint8_t kUntouched = 0xA5;

struct YUV {
  int y, u, v;
  friend bool operator==(const YUV&, const YUV&) = default;
};
std::ostream& operator<<(std::ostream& o, const YUV& c) { return o << "Y " << c.y << " U " << c.u << " V " << c.v; }

// The conversion written out from its definition, to check the fast paths.
std::vector<std::uint8_t> referenceNV12(const FakePicture& p) {
  const int pw = p.W + p.W % 2, ph = p.H + p.H % 2, cw = pw / 2, ch = ph / 2;
  std::vector<std::uint8_t> out(NV12Size(p.W, p.H), kUntouched);
  auto rgb = [&](int x, int y, int c) { return static_cast<int>(p.At(x, y)[2 - c]); };
  for (int y = 0; y < p.H; ++y)
    for (int x = 0; x < p.W; ++x)
      out[y * pw + x] = ((66 * rgb(x, y, 0) + 129 * rgb(x, y, 1) + 25 * rgb(x, y, 2) + 128) >> 8) + 16;
  for (int j = 0; j < ch; ++j)
    for (int i = 0; i < cw; ++i) {
      std::uint8_t* uv = &out[pw * ph + j * pw + 2 * i];
      if (2 * i + 1 < p.W && 2 * j + 1 < p.H) {
        int sr = 0, sg = 0, sb = 0;
        for (int y : {2 * j, 2 * j + 1})
          for (int x : {2 * i, 2 * i + 1}) sr += rgb(x, y, 0), sg += rgb(x, y, 1), sb += rgb(x, y, 2);
        uv[0] = ((112 * sb - 38 * sr - 74 * sg + 512) >> 10) + 128;
        uv[1] = ((112 * sr - 94 * sg - 18 * sb + 512) >> 10) + 128;
        continue;
      }
      int su = 0, sv = 0, n = 0;
      for (int y = 2 * j; y < std::min(2 * j + 2, p.H); ++y)
        for (int x = 2 * i; x < std::min(2 * i + 2, p.W); ++x) {
          int r = rgb(x, y, 0), g = rgb(x, y, 1), b = rgb(x, y, 2);
          su += ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128;
          sv += ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
          ++n;
        }
      uv[0] = su / n;
      uv[1] = sv / n;
    }
  return out;
}

TEST(NV12, KnownColoursByBothMethods) {
  struct Case {
    const char* name;
    std::uint8_t b, g, r;
    YUV want;
  };
  const Case cases[] = {
      {"white", 255, 255, 255, {235, 128, 128}}, {"black", 0, 0, 0, {16, 128, 128}},
      {"red", 0, 0, 255, {82, 90, 240}},         {"green", 0, 255, 0, {144, 54, 34}},
      {"blue", 255, 0, 0, {41, 240, 110}},       {"grey", 40, 40, 40, {50, 128, 128}},
  };
  for (const Case& c : cases) {
    for (SimdLevel level : kLevels) {
      SimdGuard g(level);
      // 2x2: one block; 1x1: the per-pixel edge method; 32x2 reaches the vector paths.
      for (int w : {1, 2, 32}) {
        int h = w == 1 ? 1 : 2;
        FakePicture p(w, h);
        p.Fill(c.b, c.g, c.r);
        std::vector<std::uint8_t> nv(NV12Size(w, h), kUntouched);
        BGRAToNV12Rows(p.Px, p.Stride, w, h, nv, 0, h);
        const std::size_t pw = w + w % 2, ph = h + h % 2;
        for (std::size_t i = 0; i < static_cast<std::size_t>(w / 2 > 0 ? w / 2 : 1); ++i) {
          YUV got{nv[i], nv[pw * ph + 2 * i], nv[pw * ph + 2 * i + 1]};
          EXPECT_EQ(got, c.want) << c.name << " " << w << "x" << h << " level " << static_cast<int>(level);
        }
      }
    }
  }
}

TEST(NV12, EdgeBlockAveragesThePixelChromas) {
  FakePicture p(2, 1);
  p.Set(0, 0, 0, 0, 255);  // red
  p.Set(1, 0, 255, 0, 0);  // blue
  std::vector<std::uint8_t> nv(NV12Size(2, 1), kUntouched);
  BGRAToNV12Rows(p.Px, p.Stride, 2, 1, nv, 0, 1);
  EXPECT_EQ(nv, (std::vector<std::uint8_t>{82, 41, kUntouched, kUntouched, 165, 175}));
}

TEST(NV12, OnePixelPicture) {
  FakePicture p(1, 1);
  p.Set(0, 0, 0, 255, 0);
  std::vector<std::uint8_t> nv(NV12Size(1, 1), kUntouched);
  ASSERT_EQ(nv.size(), 6u);
  BGRAToNV12Rows(p.Px, p.Stride, 1, 1, nv, 0, 1);
  EXPECT_EQ(nv, (std::vector<std::uint8_t>{144, kUntouched, kUntouched, kUntouched, 54, 34}));
}

TEST(NV12, OddWidthLayout) {
  std::mt19937 rng(5);
  FakePicture p(1279, 720);
  p.Noise(rng);
  std::vector<std::uint8_t> nv(NV12Size(1279, 720), kUntouched);
  ASSERT_EQ(nv.size(), 1280u * 720 * 3 / 2);
  RowPool pool(4);
  BGRAToNV12Rows(p.Px, p.Stride, 1279, 720, nv, 0, 720, &pool);
  EXPECT_EQ(nv, referenceNV12(p));
  for (int y = 0; y < 720; ++y) ASSERT_EQ(nv[y * 1280 + 1279], kUntouched) << y;
  // The chroma plane starts at byte 921,600: its first pair is the first block's.
  FakePicture first(2, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) std::copy_n(p.At(x, y), 4, first.At(x, y));
  auto want = referenceNV12(first);
  EXPECT_EQ(nv[921600], want[4]);
  EXPECT_EQ(nv[921601], want[5]);
}

TEST(NV12, RowRangesWidenToChromaRowsAndClamp) {
  std::mt19937 rng(9);
  FakePicture p(20, 11, 96);
  p.Noise(rng);
  const auto full = referenceNV12(p);
  const int pw = 20, ph = 12;
  auto rowsOf = [&](std::initializer_list<int> luma, std::initializer_list<int> chroma) {
    std::vector<std::uint8_t> want(full.size(), kUntouched);
    for (int y : luma) std::copy_n(&full[y * pw], pw, &want[y * pw]);
    for (int c : chroma) std::copy_n(&full[pw * ph + c * pw], pw, &want[pw * ph + c * pw]);
    return want;
  };
  struct Case {
    int y0, y1;
    std::vector<std::uint8_t> want;
  };
  const Case cases[] = {
      {5, 6, rowsOf({4, 5}, {2})},
      {4, 5, rowsOf({4, 5}, {2})},
      {-1, 1, rowsOf({0, 1}, {0})},
      {9, 40, rowsOf({8, 9, 10}, {4, 5})},
      {10, 11, rowsOf({10}, {5})},
      {-1, 12, full},
      // An odd height: y0 = H still widens down to the last chroma row.
      {11, 20, rowsOf({10}, {5})},
      {12, 20, rowsOf({}, {})},
      {-5, 0, rowsOf({}, {})},
      {-5, -1, rowsOf({}, {})},
      {6, 6, rowsOf({}, {})},
      {7, 3, rowsOf({}, {})},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> nv(full.size(), kUntouched);
    BGRAToNV12Rows(p.Px, p.Stride, 20, 11, nv, c.y0, c.y1);
    EXPECT_EQ(nv, c.want) << "[" << c.y0 << ", " << c.y1 << ")";
  }
}

TEST(NV12, NothingForEmptyPicturesOrShortBuffers) {
  FakePicture p(8, 8);
  struct Case {
    int w, h, stride;
    std::size_t src, dst;
  };
  const Case cases[] = {
      {0, 8, 32, 256, 96}, {8, 0, 32, 256, 96}, {-2, 8, 32, 256, 96},
      {8, 8, 32, 255, 96}, {8, 8, 32, 256, 95}, {8, 8, 28, 256, 96},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> nv(c.dst, kUntouched);
    BGRAToNV12Rows(std::span(p.Px).first(c.src), c.stride, c.w, c.h, nv, 0, 8);
    EXPECT_EQ(nv, std::vector<std::uint8_t>(c.dst, kUntouched)) << c.w << "x" << c.h;
  }
}

TEST(NV12, RunsForTheWorkers) {
  struct Case {
    int cy0, cy1, procs;
    std::vector<RowRange> want;
  };
  const Case cases[] = {
      {0, 63, 8, {}},
      {0, 64, 4, {{0, 16}, {16, 32}, {32, 48}, {48, 64}}},
      {0, 65, 8, {{0, 9}, {9, 18}, {18, 27}, {27, 36}, {36, 45}, {45, 54}, {54, 63}, {63, 65}}},
      {10, 110, 16, {{10, 23}, {23, 36}, {36, 49}, {49, 62}, {62, 75}, {75, 88}, {88, 101}, {101, 110}}},
      {0, 64, 1, {{0, 64}}},
      {0, 64, 0, {}},
      {0, 540, 8, {{0, 68}, {68, 136}, {136, 204}, {204, 272}, {272, 340}, {340, 408}, {408, 476}, {476, 540}}},
  };
  for (const Case& c : cases) {
    RowParts p = nv12Runs(c.cy0, c.cy1, c.procs);
    EXPECT_EQ(std::vector<RowRange>(p.View().begin(), p.View().end()), c.want)
        << c.cy0 << ".." << c.cy1 << " on " << c.procs;
  }
}

TEST(NV12, EveryVectorLevelGivesTheReferenceBytes) {
  struct Case {
    int w, h, pad;
  };
  const Case cases[] = {{1920, 1080, 0}, {33, 17, 4}, {16, 2, 0},    {15, 3, 0},
                        {1, 7, 12},      {7, 1, 0},   {48, 130, 64}, {2, 2, 0}};
  std::mt19937 rng(21);
  RowPool pool(8);
  for (const Case& c : cases) {
    FakePicture p(c.w, c.h, c.w * 4 + c.pad);
    p.Noise(rng);
    const auto want = referenceNV12(p);
    for (SimdLevel level : kLevels) {
      SimdGuard g(level);
      for (RowPool* pl : {static_cast<RowPool*>(nullptr), &pool}) {
        std::vector<std::uint8_t> nv(want.size(), kUntouched);
        BGRAToNV12Rows(p.Px, p.Stride, c.w, c.h, nv, 0, c.h, pl);
        ASSERT_EQ(nv, want) << c.w << "x" << c.h << " level " << static_cast<int>(level);
      }
    }
  }
}

TEST(NV12, PartialUpdatesEqualAFullRecompute) {
  struct Case {
    int w, h;
  };
  const Case cases[] = {{320, 300}, {301, 257}, {63, 199}, {8, 9}};
  std::mt19937 rng(77);
  RowPool pool(8);
  for (const Case& c : cases) {
    for (SimdLevel level : kLevels) {
      SimdGuard g(level);
      FakePicture p(c.w, c.h);
      p.Noise(rng);
      std::vector<std::uint8_t> nv(NV12Size(c.w, c.h), kUntouched);
      BGRAToNV12Rows(p.Px, p.Stride, c.w, c.h, nv, 0, c.h, &pool);
      for (int step = 0; step < 40; ++step) {
        Frame f = p.AsFrame();
        int n = static_cast<int>(rng() % 4);
        for (int k = 0; k < n; ++k) {
          Rect d = RandomRect(rng, c.w, c.h);
          p.Noise(rng, d);
          f.Dirty.push_back(d);
        }
        f.BGRA = p.Px;
        RowRange rows = changedRows(f, false);
        BGRAToNV12Rows(p.Px, p.Stride, c.w, c.h, nv, rows.Lo, rows.Hi, step % 2 ? &pool : nullptr);
        ASSERT_EQ(nv, referenceNV12(p)) << c.w << "x" << c.h << " step " << step;
      }
    }
  }
}

}  // namespace
}  // namespace fernlight::screen
