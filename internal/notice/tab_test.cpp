#include "internal/notice/tab.h"

#include <gtest/gtest.h>

namespace fernlight::notice {
namespace {

using std::chrono::milliseconds;
const base::MonoTime t0 = base::MonoTime(std::chrono::hours(1000));
base::MonoTime at(int ms) { return t0 + milliseconds(ms); }

TEST(TabTest, StartsOpenForFiveSeconds) {
  Tab t = Tab::NewTab(t0);
  EXPECT_TRUE(t.Expanded());
  EXPECT_FALSE(t.armed());
  EXPECT_EQ(t.collapseAt(), at(5000));
  EXPECT_FALSE(t.Tick(at(4800), false));  // outside before 5 s: stays
  EXPECT_TRUE(t.Expanded());
  EXPECT_TRUE(t.Tick(at(5000), false));
  EXPECT_FALSE(t.Expanded());
  EXPECT_TRUE(t.armed());
}

TEST(TabTest, PointerInsideKeepsItOpen) {
  Tab t = Tab::NewTab(t0);
  EXPECT_FALSE(t.Tick(at(4900), true));
  EXPECT_EQ(t.collapseAt(), at(7900));
  EXPECT_FALSE(t.Tick(at(7800), false));
  EXPECT_TRUE(t.Expanded());
  EXPECT_TRUE(t.Tick(at(7900), false));
  // An inside tick early on does not shorten the first 5 s.
  Tab u = Tab::NewTab(t0);
  EXPECT_FALSE(u.Tick(at(200), true));
  EXPECT_EQ(u.collapseAt(), at(5000));
}

TEST(TabTest, OpenWhileOpen) {
  Tab t = Tab::NewTab(t0);
  EXPECT_FALSE(t.Open(at(1000)));  // collapseAt 4 s away stays
  EXPECT_EQ(t.collapseAt(), at(5000));
  EXPECT_FALSE(t.Open(at(2500)));  // now + 3 s is later
  EXPECT_EQ(t.collapseAt(), at(5500));
}

TEST(TabTest, RestingOpensAnArmedTab) {
  Tab t = Tab::NewTab(t0);
  ASSERT_TRUE(t.Tick(at(5000), false));
  EXPECT_FALSE(t.Tick(at(10000), true));  // hoverSince set
  EXPECT_EQ(t.hoverSince(), at(10000));
  EXPECT_FALSE(t.Tick(at(10200), true));
  EXPECT_TRUE(t.Tick(at(10400), true));
  EXPECT_TRUE(t.Expanded());
  EXPECT_EQ(t.collapseAt(), at(13400));
  EXPECT_FALSE(t.hoverSince().has_value());
}

TEST(TabTest, LeavingResetsTheRest) {
  Tab t = Tab::NewTab(t0);
  ASSERT_TRUE(t.Tick(at(5000), false));
  EXPECT_FALSE(t.Tick(at(6000), true));
  EXPECT_FALSE(t.Tick(at(6200), false));
  EXPECT_FALSE(t.hoverSince().has_value());
  EXPECT_FALSE(t.Tick(at(6400), true));
  EXPECT_FALSE(t.Tick(at(6600), true));
  EXPECT_TRUE(t.Tick(at(6800), true));
}

TEST(TabTest, MinimiseDisarms) {
  Tab t = Tab::NewTab(t0);
  EXPECT_TRUE(t.Minimise());
  EXPECT_FALSE(t.Minimise());
  EXPECT_FALSE(t.armed());
  // Resting without first leaving does nothing.
  for (int ms = 0; ms <= 2000; ms += 200) EXPECT_FALSE(t.Tick(at(ms), true)) << ms;
  EXPECT_FALSE(t.Expanded());
  EXPECT_FALSE(t.Tick(at(2200), false));
  EXPECT_TRUE(t.armed());
  EXPECT_FALSE(t.Tick(at(2400), true));
  EXPECT_FALSE(t.Tick(at(2600), true));
  EXPECT_TRUE(t.Tick(at(2800), true));
}

TEST(TabTest, OpenACollapsedTab) {
  Tab t = Tab::NewTab(t0);
  ASSERT_TRUE(t.Minimise());
  EXPECT_TRUE(t.Open(at(100)));  // a click opens it even without leaving first
  EXPECT_TRUE(t.Expanded());
  EXPECT_EQ(t.collapseAt(), at(3100));  // a collapsed tab always takes now + 3 s
  EXPECT_FALSE(t.armed());
  EXPECT_FALSE(t.Tick(at(3000), false));
  EXPECT_TRUE(t.Tick(at(3100), false));
}

}  // namespace
}  // namespace fernlight::notice
