#include "internal/screen/capture/gdi_pictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace fernlight::screen {
namespace {

using namespace std::chrono_literals;

Monitor mon(int index, std::string name, int left, int top, int w, int h) {
  return {.Index = index, .Name = std::move(name), .Left = left, .Top = top, .Width = w, .Height = h};
}

TEST(FindMonitor, ByNameThenByRectangle) {
  const std::vector<Monitor> list = {mon(0, "\\\\.\\DISPLAY1", 0, 0, 100, 50),
                                     mon(1, "\\\\.\\DISPLAY2", 100, 0, 80, 60)};
  struct {
    const char* name;
    Monitor m;
    int found;  // -1: none
  } cases[] = {
      {"by name, wherever it is now", mon(7, "\\\\.\\DISPLAY2", 500, 500, 1, 1), 1},
      {"a renamed device by its rectangle", mon(3, "\\\\.\\DISPLAY9", 100, 0, 80, 60), 1},
      {"no name: by rectangle", mon(0, "", 0, 0, 100, 50), 0},
      {"letter case counts", mon(0, "\\\\.\\display2", 5, 5, 5, 5), -1},
      {"neither", mon(0, "", 1, 0, 100, 50), -1},
  };
  for (const auto& c : cases) {
    auto got = findMonitor(list, c.m);
    if (c.found < 0) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, list[c.found]) << c.name;
    }
  }
}

struct rig {
  gdiPictures pics;
  std::vector<Duration> slept;
  Pointer ptr{.Monitor = 0, .X = 1, .Y = 2, .Visible = true, .Known = true};
  std::vector<std::uint8_t> shot = std::vector<std::uint8_t>(96);  // the screen
  rig() { pics.Reset(6, 4); }
  void paint(int x0, int y0, int x1, int y1, std::uint8_t v) {
    auto& b = shot;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) std::fill_n(&b[(y * 6 + x) * 4], 4, v);
    }
  }
  base::Result<std::optional<Frame>> next(Duration t = 5ms) {
    return pics.Hand(shot, ptr, t, [this](Duration d) { slept.push_back(d); });
  }
};

TEST(GDIPictures, FirstPictureIsWholeEvenOfAnEmptyScreen) {
  rig r;
  auto f = r.next();
  ASSERT_TRUE(f && *f);
  EXPECT_TRUE((*f)->Full);
  EXPECT_EQ((*f)->Width, 6);
  EXPECT_EQ((*f)->Height, 4);
  EXPECT_EQ((*f)->Stride, 24);
  EXPECT_EQ((*f)->BGRA.size(), 96u);
  EXPECT_EQ((*f)->Pointer, r.ptr);
  EXPECT_TRUE(r.slept.empty());
}

TEST(GDIPictures, StillScreen) {
  rig r;
  ASSERT_TRUE(r.next());
  // Nothing changed: no news after the whole time-out.
  auto f = r.next(7ms);
  ASSERT_FALSE(f);
  EXPECT_TRUE(base::Is(f.error(), ErrTimeout));
  EXPECT_EQ(r.slept, (std::vector<Duration>{7ms}));
  // Only the pointer moved: a pointer-only frame, also after the time-out.
  r.ptr.X = 5;
  f = r.next(7ms);
  ASSERT_TRUE(f && *f);
  EXPECT_TRUE((*f)->PointerOnly());
  EXPECT_FALSE((*f)->Full);
  EXPECT_EQ((*f)->Pointer.X, 5);
  EXPECT_EQ((*f)->Width, 6);
  EXPECT_EQ(r.slept.size(), 2u);
  // The pointer stays there now: no news again.
  f = r.next(0ms);
  ASSERT_FALSE(f);
  EXPECT_EQ(r.slept.size(), 2u);  // no sleep for a time-out of 0
}

TEST(GDIPictures, ChangesAreOneRectangle) {
  struct {
    const char* name;
    std::vector<Rect> painted;
    Rect dirty;
  } cases[] = {
      {"one byte", {{2, 1, 3, 2}}, {2, 1, 3, 2}},      {"a corner", {{5, 3, 6, 4}}, {5, 3, 6, 4}},
      {"the first row", {{0, 0, 6, 1}}, {0, 0, 6, 1}}, {"two apart", {{0, 1, 1, 2}, {4, 3, 5, 4}}, {0, 1, 5, 4}},
      {"everything", {{0, 0, 6, 4}}, {0, 0, 6, 4}},
  };
  for (const auto& c : cases) {
    rig r;
    ASSERT_TRUE(r.next());
    for (const Rect& p : c.painted) r.paint(p.X0, p.Y0, p.X1, p.Y1, 200);
    auto f = r.next();
    ASSERT_TRUE(f && *f) << c.name;
    EXPECT_FALSE((*f)->Full) << c.name;
    EXPECT_EQ((*f)->Dirty, (std::vector<Rect>{c.dirty})) << c.name;
    // The frame shows the new picture.
    EXPECT_EQ((*f)->BGRA[(c.dirty.Y0 * 6 + c.dirty.X0) * 4], 200) << c.name;
    EXPECT_TRUE(r.slept.empty()) << c.name;
  }
}

TEST(GDIPictures, SingleChangedByteInAPixel) {
  rig r;
  ASSERT_TRUE(r.next());
  r.shot[(2 * 6 + 3) * 4 + 2] = 1;  // the red of pixel (3, 2)
  auto f = r.next();
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->Dirty, (std::vector<Rect>{{3, 2, 4, 3}}));
}

TEST(GDIPictures, OnlyChangedRowsAreBroughtOver) {
  rig r;
  r.paint(0, 0, 6, 4, 50);
  ASSERT_TRUE(r.next());
  r.paint(1, 2, 3, 3, 60);
  auto f = r.next();
  ASSERT_TRUE(f && *f);
  EXPECT_TRUE(std::ranges::equal(r.pics.Picture(), r.shot));
  // A copy too short for the picture is not taken.
  std::vector<std::uint8_t> shortShot(95);
  EXPECT_EQ(r.pics.Take(shortShot, r.ptr).verdict, gdiPictures::Verdict::Unchanged);
}

TEST(GDIPictures, ResetMakesTheNextWholeAndClearEmpties) {
  rig r;
  ASSERT_TRUE(r.next());
  r.pics.Reset(6, 4);
  auto f = r.next();
  ASSERT_TRUE(f && *f);
  EXPECT_TRUE((*f)->Full);
  r.pics.Clear();
  EXPECT_TRUE(r.pics.Picture().empty());
}

}  // namespace
}  // namespace fernlight::screen

namespace fernlight::screen {
namespace {

// Wide rows take the word-wide comparisons: they must find what a pixel-by-pixel
// look finds.
TEST(GDIPictures, WideRowsAgreeWithAPixelByPixelLook) {
  constexpr int W = 45, H = 9;
  gdiPictures pics;
  pics.Reset(W, H);
  std::vector<std::uint8_t> shot(W * H * 4, 3), before;
  ASSERT_TRUE(pics.Take(shot, {}).full);
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    before.assign(pics.Picture().begin(), pics.Picture().end());
    const int changes = round % 4;  // 0: a still screen
    for (int i = 0; i < changes; ++i) shot[rng() % shot.size()] ^= std::uint8_t(1 + rng() % 255);
    Rect want{W, H, 0, 0};
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        if (std::memcmp(&shot[(y * W + x) * 4], &before[(y * W + x) * 4], 4) == 0) continue;
        want = {std::min(want.X0, x), std::min(want.Y0, y), std::max(want.X1, x + 1), std::max(want.Y1, y + 1)};
      }
    }
    const auto got = pics.Take(shot, Pointer{.X = round, .Known = true});
    if (want.X1 == 0) {
      EXPECT_EQ(got.verdict, gdiPictures::Verdict::PointerOnly) << round;
    } else {
      EXPECT_EQ(got.verdict, gdiPictures::Verdict::Picture) << round;
      EXPECT_EQ(got.dirty, (std::vector<Rect>{want})) << round;
    }
    EXPECT_TRUE(std::ranges::equal(pics.Picture(), shot)) << round;
  }
}

}  // namespace
}  // namespace fernlight::screen
