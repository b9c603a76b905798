// The native chat window's geometry at the scales of common displays.
#include "internal/chatwin/layout.h"

#include <gtest/gtest.h>

namespace fernlight::chatwin {
namespace {

TEST(ChatLayout, WindowPlaceAndSize) {
  const box work{0, 0, 2560, 1400};
  EXPECT_EQ(windowPlace(work, 1.0), (box{2164, 864, 2544, 1384}));
  const box at144 = windowPlace(work, 1.5);  // 144 DPI
  EXPECT_EQ(at144.width(), 570);
  EXPECT_EQ(at144.height(), 780);
  EXPECT_EQ(work.right - at144.right, 24);
  EXPECT_EQ(work.bottom - at144.bottom, 24);
  EXPECT_EQ(dp(15, 1.25), 19);  // 18.75 rounds up
  EXPECT_EQ(dp(14, 1.75), 25);  // 24.5 rounds up
}

TEST(ChatLayout, ControlsAtOneAndAHalf) {
  // The client area of a 570 × 780 window with a 1.5-scaled frame.
  const controls c = layoutControls(558, 735, 1.5);
  EXPECT_EQ(c.transcript, (box{15, 99, 543, 99 + 735 - 84 - 87 - 24}));
  EXPECT_EQ(c.inputBox.height(), 54);
  // The box sits in the middle of the footer: 15 above and below.
  EXPECT_EQ(c.inputBox.top, 735 - 84 + 15);
  EXPECT_EQ(c.inputBox.right, 558 - 30 - 108);
  EXPECT_EQ(c.send, (box{c.inputBox.right + 15, c.inputBox.top, c.inputBox.right + 15 + 108, c.inputBox.bottom}));
  EXPECT_EQ(c.send.right, 558 - 15);  // one inset from the right edge
  EXPECT_EQ(c.input, (box{15 + 18, c.inputBox.top + 12, 15 + 18 + c.inputBox.width() - 30, c.inputBox.top + 42}));
}

TEST(ChatLayout, ATinyClientAreaKeepsTheLowerBounds) {
  const controls c = layoutControls(30, 40, 1.0);
  EXPECT_EQ(c.transcript.width(), 10);
  EXPECT_EQ(c.transcript.height(), 10);
  EXPECT_EQ(c.inputBox.right, 10 + 40);
  EXPECT_EQ(c.input.width(), 20);
}

}  // namespace
}  // namespace fernlight::chatwin
