// The on-top keeper's decisions: which input may minimise or close the window.
#include <gtest/gtest.h>

#include "internal/base/fake_clock.h"
#include "internal/chatwin/on_top.h"

namespace fernlight::chatwin {
namespace {

using namespace std::chrono_literals;

TEST(OnTop, MessageClasses) {
  struct tc {
    unsigned message;
    std::uintptr_t wParam;
    std::optional<InputKind> want;
  } cases[] = {
      {0x00A1, 8, InputMinimiseButton},  // left click on the minimise button
      {0x00A1, 3, InputWindowMenu},      // on the system-menu button
      {0x00A1, 2, InputOther},           // on the caption
      {0x00A4, 2, InputWindowMenu},      // right click on the caption
      {0x00A4, 3, InputWindowMenu},     {0x00A4, 8, InputOther},
      {0x0104, 0x12, InputWindowMenu},  // a system key
      {0x00A0, 0, InputOther},          {0x00AD, 0, InputOther},
      {0x0100, 0x41, InputOther},       {0x0109, 0, InputOther},
      {0x0200, 0, InputOther},          {0x020E, 0, InputOther},
      {0x00AE, 0, std::nullopt},        {0x010A, 0, std::nullopt},
      {0x020F, 0, std::nullopt},        {0x000F, 0, std::nullopt},
      {0x0112, 0xF020, std::nullopt},
  };
  for (const tc& c : cases) EXPECT_EQ(inputKindOf(c.message, c.wParam), c.want) << std::hex << c.message;
}

struct keeper {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  bool injected = false;
  OnTop top{clock, [this] { return injected; }};
};

TEST(OnTop, OnlyThePersonsRecentClickMinimises) {
  keeper k;
  EXPECT_FALSE(k.top.MinimiseAsked());  // no input seen
  k.injected = true;
  k.top.NoteMessage(0x00A1, 8);
  EXPECT_FALSE(k.top.MinimiseAsked());
  EXPECT_TRUE(k.top.Minimised());  // undone
  k.injected = false;
  k.top.NoteMessage(0x00A1, 8);
  k.clock->Advance(5s);
  EXPECT_TRUE(k.top.MinimiseAsked());
  EXPECT_FALSE(k.top.Minimised());  // the person's: stays minimised
  EXPECT_FALSE(k.top.Minimised());
  k.top.Restored();
  EXPECT_TRUE(k.top.Minimised());
  k.top.NoteMessage(0x0104, 0x12);  // Alt, then the window menu
  k.clock->Advance(5001ms);
  EXPECT_FALSE(k.top.MinimiseAsked());
  k.top.NoteMessage(0x00A4, 2);
  k.top.NoteMessage(0x0200, 0);  // a move after the click is the last input
  EXPECT_FALSE(k.top.MinimiseAsked());
}

TEST(OnTop, InjectedInputCannotClose) {
  keeper k;
  EXPECT_TRUE(k.top.CloseAsked());  // nothing seen yet
  k.injected = true;
  k.top.NoteMessage(0x0201, 0);
  EXPECT_FALSE(k.top.CloseAsked());
  k.top.NoteMessage(0x0112, 0xF060);  // not input: the last input still counts
  EXPECT_FALSE(k.top.CloseAsked());
  k.injected = false;
  k.top.NoteMessage(0x0100, 0x1B);
  EXPECT_TRUE(k.top.CloseAsked());
}

}  // namespace
}  // namespace fernlight::chatwin
