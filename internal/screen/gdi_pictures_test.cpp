#include "internal/screen/gdi_pictures.h"

#include <gtest/gtest.h>

#include <algorithm>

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
  rig() { pics.Reset(6, 4); }
  void paint(int x0, int y0, int x1, int y1, std::uint8_t v) {
    auto b = pics.Buffer();
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) std::fill_n(&b[(y * 6 + x) * 4], 4, v);
    }
  }
  // The screen: the picture handed on last, with the change painted over it.
  void screen() { std::ranges::copy(pics.Picture(), pics.Buffer().begin()); }
  base::Result<std::optional<Frame>> next(Duration t = 5ms) {
    return pics.Hand(ptr, t, [this](Duration d) { slept.push_back(d); });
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
  r.screen();
  auto f = r.next(7ms);
  ASSERT_FALSE(f);
  EXPECT_TRUE(base::Is(f.error(), ErrTimeout));
  EXPECT_EQ(r.slept, (std::vector<Duration>{7ms}));
  // Only the pointer moved: a pointer-only frame, also after the time-out.
  r.ptr.X = 5;
  r.screen();
  f = r.next(7ms);
  ASSERT_TRUE(f && *f);
  EXPECT_TRUE((*f)->PointerOnly());
  EXPECT_FALSE((*f)->Full);
  EXPECT_EQ((*f)->Pointer.X, 5);
  EXPECT_EQ((*f)->Width, 6);
  EXPECT_EQ(r.slept.size(), 2u);
  // The pointer stays there now: no news again.
  r.screen();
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
    r.screen();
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
  r.screen();
  r.pics.Buffer()[(2 * 6 + 3) * 4 + 2] = 1;  // the red of pixel (3, 2)
  auto f = r.next();
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->Dirty, (std::vector<Rect>{{3, 2, 4, 3}}));
}

TEST(GDIPictures, ResetMakesTheNextWholeAndClearEmpties) {
  rig r;
  ASSERT_TRUE(r.next());
  r.pics.Reset(6, 4);
  auto f = r.next();
  ASSERT_TRUE(f && *f);
  EXPECT_TRUE((*f)->Full);
  r.pics.Clear();
  EXPECT_TRUE(r.pics.Buffer().empty());
  EXPECT_TRUE(r.pics.Picture().empty());
}

}  // namespace
}  // namespace fernlight::screen
