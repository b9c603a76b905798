#include "internal/chatwin/host_line.h"

#include <gtest/gtest.h>

#include "internal/contract/json.h"

namespace fernlight::chatwin {
namespace {

TEST(HostIn, EachOperationWritesExactlyOneMember) {
  struct testCase {
    HostIn in;
    std::string line;
  };
  const testCase cases[] = {
      {{.View = View{.Title = "T"}},
       R"({"view":{"title":"T","technician":"","initials":"","company":"","recording":false,"intro":"",)"
       R"("maxText":2000,"lines":[]}})"},
      {{.Show = true}, R"({"show":true})"},
      {{.Attention = true}, R"({"attention":true})"},
      {{.Sent = HostSent{7, false}}, R"({"sent":{"id":7,"ok":false}})"},
      {{.Sent = HostSent{-1, true}}, R"({"sent":{"id":-1,"ok":true}})"},
      {{.Typing = true}, R"({"typing":true})"},
      {{.Typing = false}, R"({"typing":false})"},  // false is written: it was set
      {{.Close = true}, R"({"close":true})"},
      {{}, R"({})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeHostIn(c.in), c.line);
}

TEST(HostIn, MembersComeInTheirOrderAndDecodeBackTheSame) {
  View view{.Title = "Chat with <Ada>",
            .Technician = "Ada",
            .Initials = "A",
            .Company = "Acme",
            .Recording = true,
            .Intro = "Hi",
            .Lines = {{1, "them", "Ada", "line\u2028two</script>", "09:05"}, {2, "you", "You", "ok", ""}}};
  HostIn in{.View = view, .Show = true, .Attention = true, .Sent = HostSent{3, true}, .Typing = false, .Close = true};
  const std::string line = EncodeHostIn(in);
  EXPECT_EQ(line, R"({"view":{"title":"Chat with \u003cAda\u003e","technician":"Ada","initials":"A","company":"Acme",)"
                  R"("recording":true,"intro":"Hi","maxText":2000,"lines":[{"id":1,"kind":"them","who":"Ada",)"
                  R"("text":"line\u2028two\u003c/script\u003e","time":"09:05"},{"id":2,"kind":"you","who":"You",)"
                  R"("text":"ok","time":""}]},"show":true,"attention":true,"sent":{"id":3,"ok":true},)"
                  R"("typing":false,"close":true})");
  auto back = DecodeHostIn(line);
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_TRUE(back->View);
  EXPECT_EQ(ViewJSON(*back->View), ViewJSON(view));
  EXPECT_TRUE(back->Show && back->Attention && back->Close);
  ASSERT_TRUE(back->Sent);
  EXPECT_EQ(back->Sent->ID, 3);
  EXPECT_TRUE(back->Sent->OK);
  EXPECT_EQ(back->Typing, std::optional<bool>(false));
}

TEST(HostOut, LeavesEmptyMembersOutAndKeepsBothFieldsOfASend) {
  struct testCase {
    HostOut out;
    std::string line;
  };
  const testCase cases[] = {
      {{.Event = "ready"}, R"({"event":"ready"})"},
      {{.Event = "unavailable", .Reason = "the Microsoft Edge WebView2 runtime is not installed"},
       R"({"event":"unavailable","reason":"the Microsoft Edge WebView2 runtime is not installed"})"},
      {{.Send = HostSend{1, ""}}, R"({"send":{"id":1,"text":""}})"},
      {{.Send = HostSend{2, "<b>&</b>"}}, R"({"send":{"id":2,"text":"\u003cb\u003e\u0026\u003c/b\u003e"}})"},
      {{.Typing = false}, R"({"typing":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeHostOut(c.out), c.line);
    auto back = DecodeHostOut(c.line);
    ASSERT_TRUE(back) << c.line;
    EXPECT_EQ(back->Event, c.out.Event);
    EXPECT_EQ(back->Reason, c.out.Reason);
    EXPECT_EQ(back->Typing, c.out.Typing);
    ASSERT_EQ(bool(back->Send), bool(c.out.Send));
    if (c.out.Send) {
      EXPECT_EQ(back->Send->ID, c.out.Send->ID);
      EXPECT_EQ(back->Send->Text, c.out.Send->Text);
    }
  }
}

TEST(HostLines, AreSkippedWhenNotAnObjectOrAMemberHasTheWrongTypeWhileUnknownMembersAreIgnored) {
  const char* badOut[] = {
      "",
      "not json",
      "[1]",
      "\"ready\"",
      "null",
      R"({"event":1})",
      R"({"typing":"yes"})",
      R"({"send":5})",
      R"({"send":{"id":"1","text":"a"}})",
      R"({"send":{"id":1.5,"text":"a"}})",
      R"({"event":"ready"} trailing)",
  };
  for (const char* line : badOut) EXPECT_FALSE(DecodeHostOut(line)) << line;
  const char* badIn[] = {
      "{", R"({"view":"text"})", R"({"view":[1]})", R"({"show":1})", R"({"sent":{"id":true}})", R"({"close":"true"})"};
  for (const char* line : badIn) EXPECT_FALSE(DecodeHostIn(line)) << line;

  auto unknown = DecodeHostOut(R"({"colour":"blue","event":"ready","extra":{"x":[1,2]}})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->Event, "ready");
  auto none = DecodeHostOut(R"({"something":true})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Event.empty() && !none->Send && !none->Typing);
  auto nulls = DecodeHostIn(R"({"view":null,"sent":null,"typing":null})");
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(!nulls->View && !nulls->Sent && !nulls->Typing);
  // Only the view's own keys are kept: the child writes the view again from them.
  auto extra = DecodeHostIn(R"({"view":{"title":"T","onload":"x","lines":[{"id":3,"html":"<b>"}]}})");
  ASSERT_TRUE(extra);
  ASSERT_TRUE(extra->View);
  EXPECT_EQ(contract::Write(ViewJSON(*extra->View)),
            R"({"title":"T","technician":"","initials":"","company":"","recording":false,"intro":"","maxText":2000,)"
            R"("lines":[{"id":3,"kind":"","who":"","text":"","time":""}]})");
}

}  // namespace
}  // namespace fernlight::chatwin
