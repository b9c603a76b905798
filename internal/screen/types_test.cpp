#include "internal/screen/types.h"

#include <gtest/gtest.h>

namespace fernlight::screen {
namespace {

TEST(ScreenTypes, SentinelsSurviveWrapping) {
  for (const base::Error* s : {&ErrTimeout, &ErrAccessLost, &ErrSecureDesktop, &ErrNoMonitor}) {
    base::Error e = base::Wrap("screen source", base::Wrap("AcquireNextFrame", *s));
    EXPECT_TRUE(base::Is(e, *s)) << e.Text();
  }
  EXPECT_FALSE(base::Is(ErrTimeout, ErrAccessLost));
  EXPECT_EQ(ErrAccessLost.Text(), "desktop duplication access lost");
}

TEST(ScreenTypes, FrameChangeRules) {
  std::uint8_t px[8] = {};
  Frame f;
  EXPECT_TRUE(f.PointerOnly());
  f.BGRA = px;
  EXPECT_FALSE(f.PointerOnly());
  EXPECT_TRUE(f.WhollyChanged());  // no dirty rectangles: all of it
  f.Dirty.push_back({0, 0, 1, 1});
  EXPECT_FALSE(f.WhollyChanged());
  f.Full = true;
  EXPECT_TRUE(f.WhollyChanged());
}

}  // namespace
}  // namespace fernlight::screen
