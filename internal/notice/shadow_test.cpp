#include "internal/notice/shadow.h"

#include <gtest/gtest.h>

#include <cmath>

namespace fernlight::notice {
namespace {

std::uint32_t alpha(const ShadowImage& s, int i, int j) { return s.Pixels[std::size_t(j * s.Width + i)] >> 24; }

TEST(ShadowTest, TabAt96) {
  const ShadowImage s = Shadow(44, 44, 96);
  ASSERT_EQ(s.Width, 74);
  ASSERT_EQ(s.Height, 74);
  ASSERT_EQ(s.Pixels.size(), 74u * 74u);
  const std::uint32_t rise[] = {0, 0, 0, 0, 0, 0, 0, 1, 3, 6, 9, 12, 17, 21, 26, 30, 35, 39, 44, 47, 50, 53, 55, 56};
  for (int i = 0; i < int(std::size(rise)); ++i) EXPECT_EQ(alpha(s, i, 37), rise[i]) << "column " << i;
  EXPECT_EQ(alpha(s, 37, 40), 56u);
  EXPECT_EQ(alpha(s, 0, 0), 0u);
  EXPECT_EQ(alpha(s, 73, 73), 0u);
  for (std::uint32_t p : s.Pixels) {
    EXPECT_EQ(p & 0x00FFFFFFu, 0u);  // premultiplied black
    EXPECT_LE(p >> 24, 56u);
  }
}

TEST(ShadowTest, MarginAndSizes) {
  EXPECT_EQ(ShadowMargin(96), 15);
  EXPECT_EQ(ShadowMargin(144), 23);
  const ShadowImage s = Shadow(690, 44, 144);
  EXPECT_EQ(s.Width, 690 + 46);
  EXPECT_EQ(s.Height, 44 + 46);
}

TEST(ShadowTest, FalloffAtKnownDistances) {
  // f = 12: d = 0 gives alpha 41, d = 6 gives 15.
  auto alphaAt = [](double d) {
    const double f = 12, t = (f / 2 + d) / (1.5 * f);
    return std::lround(56 * (t <= 0 ? 1.0 : shadowFalloff(t)));
  };
  EXPECT_EQ(alphaAt(0), 41);
  EXPECT_EQ(alphaAt(6), 15);
  EXPECT_EQ(alphaAt(-6), 56);
  EXPECT_DOUBLE_EQ(shadowFalloff(0), 1);
  EXPECT_DOUBLE_EQ(shadowFalloff(1), 0);
  EXPECT_DOUBLE_EQ(shadowFalloff(0.5), 0.5);
}

TEST(ShadowTest, RoundedDistance) {
  struct Case {
    double x, y, want;
  };
  // A 100 by 40 rectangle at (0, 0) with radius 10.
  const Case cases[] = {
      {50, 20, -20}, {50, 0, 0}, {0, 20, 0}, {-5, 20, 5}, {50, 45, 5}, {110, 20, 10}, {0, 0, 4.142135623730951},
      {10, 10, -10},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(roundedDistance(c.x, c.y, 0, 0, 100, 40, 10), c.want, 1e-9) << c.x << "," << c.y;
  }
}

}  // namespace
}  // namespace fernlight::notice
