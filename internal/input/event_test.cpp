#include "internal/input/event.h"

#include <gtest/gtest.h>

#include <string>

namespace fernlight::input {
namespace {

TEST(Event, JSONLeavesOutEveryZeroKeyButTheKind) {
  EXPECT_EQ(EventJSON(Event{.Kind = "key"}), R"({"t":"key"})");
  EXPECT_EQ(EventJSON(Event{}), R"({"t":""})");
  const Event full{.Kind = "mouse_button",
                   .X = -20,
                   .Y = 5,
                   .Button = 3,
                   .Down = true,
                   .DX = -100,
                   .DY = 50,
                   .Code = "KeyA",
                   .Char = "a",
                   .Text = true,
                   .Clicks = 2};
  EXPECT_EQ(EventJSON(full),
            R"({"t":"mouse_button","x":-20,"y":5,"button":3,"down":true,"dx":-100,"dy":50,"code":"KeyA",)"
            R"("char":"a","text":true,"clicks":2})");
  auto back = ParseEvent(EventJSON(full));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, full);
}

TEST(Event, PrintsAsItsKind) { EXPECT_EQ(String(Event{.Kind = "wheel", .DY = 100}), "wheel"); }

TEST(Event, KnownKindsAreExactlyTheFour) {
  for (const char* kind : {"key", "wheel", "mouse_move", "mouse_button"}) EXPECT_TRUE(KnownKind(kind)) << kind;
  for (const char* kind : {"", "Key", "mouse", "mouse_move ", "scroll", "keyframe"})
    EXPECT_FALSE(KnownKind(kind)) << kind;
}

TEST(Event, ReadsAmongOtherMembers) {
  Event e;
  std::int64_t seq = 0;
  contract::Fields fields;
  AddEventFields(fields, &e).Int("seq", &seq);
  ASSERT_TRUE(contract::ReadRecord(R"({"t":"key","seq":7,"code":"KeyQ","down":true,"other":[1]})", fields));
  EXPECT_EQ(e, (Event{.Kind = "key", .Down = true, .Code = "KeyQ"}));
  EXPECT_EQ(seq, 7);
}

TEST(Event, RefusesValuesOfTheWrongForm) {
  for (const char* text :
       {R"({"t":"mouse_move","x":"10"})", R"({"t":"mouse_move","x":1.5})", R"({"t":"mouse_move","x":1e3})",
        R"({"t":"mouse_move","x":9223372036854775808})", R"({"t":"key","down":1})", R"({"t":"key","code":7})",
        R"({"t":5})", R"([1])", R"({"t":"key")"}) {
    EXPECT_FALSE(ParseEvent(text).has_value()) << text;
  }
  auto extreme = ParseEvent(R"({"t":"mouse_move","x":-9223372036854775808,"y":9223372036854775807})");
  ASSERT_TRUE(extreme.has_value());
  EXPECT_EQ(extreme->X, INT64_MIN);
  EXPECT_EQ(extreme->Y, INT64_MAX);
}

}  // namespace
}  // namespace fernlight::input
