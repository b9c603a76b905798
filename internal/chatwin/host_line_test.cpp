#include "internal/chatwin/host_line.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/chatwin/fake_host_child.h"
#include "internal/chatwin/line_io.h"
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

View longView(std::int64_t first, std::int64_t last) {
  View v{.Title = "Chat with Ada, Acme", .Technician = "Ada", .Initials = "A", .Company = "Acme"};
  // Each character of these is written as six: the longest a view line can get.
  const std::string name(kMaxText, '<'), text(kMaxText, '&');
  for (std::int64_t id = first; id <= last; ++id) {
    v.Lines.push_back(ViewLine{id, "them", name + std::to_string(id), text, "10:00"});
  }
  return v;
}

TEST(ViewLines, AViewThatFitsIsWrittenAsEncodeHostInWritesIt) {
  View v{.Title = "T", .Technician = "Ada", .Initials = "A", .Company = "Acme", .Recording = true, .Intro = "hi"};
  for (std::int64_t id = 1; id <= 3; ++id) {
    v.Lines.push_back(
        ViewLine{id, id == 2 ? "you" : "them", id == 2 ? "You" : "Ada", "line <" + std::to_string(id), ""});
  }
  viewLines views;
  for (const View& view : {View{}, v, v}) EXPECT_EQ(views.line(view), EncodeHostIn(HostIn{.View = view}) + "\n");
  EXPECT_EQ(views.encoded(), 3u);  // the second time every line was known
}

TEST(ViewLines, AViewOverTheChildsLimitLeavesItsOldestLinesOut) {
  const View full = longView(1, kMaxLines);
  ASSERT_GT(EncodeHostIn(HostIn{.View = full}).size(), kChildLineLimit);  // as the conversation can grow
  viewLines views;
  const std::string line = views.line(full);
  ASSERT_LE(line.size(), kChildLineLimit);
  ASSERT_TRUE(line.ends_with("\n"));
  // The child reads it whole, as one line.
  fakePipe pipe;
  ASSERT_FALSE(pipe.Write(line));
  pipe.Close();
  LineReader reader(pipe, kChildLineBuffer, kChildLineLimit);
  auto read = reader.Next();
  ASSERT_TRUE(read && *read);
  auto in = DecodeHostIn(**read);
  ASSERT_TRUE(in && in->View);
  const std::vector<ViewLine>& got = in->View->Lines;
  ASSERT_FALSE(got.empty());
  ASSERT_LT(got.size(), full.Lines.size());
  // The newest lines, unchanged; one more would not have fitted.
  const std::size_t left = full.Lines.size() - got.size();
  EXPECT_TRUE(std::equal(got.begin(), got.end(), full.Lines.begin() + std::ptrdiff_t(left)));
  EXPECT_EQ(in->View->Title, full.Title);
  View oneMore = *in->View;
  oneMore.Lines.insert(oneMore.Lines.begin(), full.Lines[left - 1]);
  EXPECT_GT(EncodeHostIn(HostIn{.View = oneMore}).size() + 1, kChildLineLimit);
}

TEST(ViewLines, EveryViewFitsItsLimitWithTheNewestLines) {
  const View v = longView(1, 4);
  const std::size_t header =
      EncodeHostIn(HostIn{.View = View{v.Title, v.Technician, v.Initials, v.Company}}).size() + 1;
  const std::size_t one = EncodeHostIn(HostIn{.View = longView(4, 4)}).size() + 1 - header;  // a line's JSON
  struct testCase {
    std::size_t limit;
    std::size_t lines;  // how many of the newest lines the view carries
  } cases[] = {
      {header - 1, 0},           {header, 0},           {header + one - 1, 0},
      {header + one, 1},         {header + 2 * one, 1}, {header + 2 * one + 1, 2},
      {header + 4 * one + 3, 4}, {kChildLineLimit, 4},
  };
  for (const auto& c : cases) {
    viewLines views(c.limit);
    const std::string line = views.line(v);
    if (c.limit < header) {
      EXPECT_EQ(line, "") << c.limit;  // not even the header: nothing to send
      continue;
    }
    EXPECT_LE(line.size(), c.limit) << c.limit;
    View want = v;
    want.Lines.erase(want.Lines.begin(), want.Lines.end() - std::ptrdiff_t(c.lines));
    EXPECT_EQ(line, EncodeHostIn(HostIn{.View = want}) + "\n") << c.limit;
  }
}

TEST(ViewLines, ANewLineCostsTheEncodingOfThatLineAlone) {
  viewLines views;
  views.line(longView(1, kMaxLines));
  EXPECT_EQ(views.encoded(), kMaxLines);
  views.line(longView(2, kMaxLines + 1));  // the oldest gone, one new
  EXPECT_EQ(views.encoded(), kMaxLines + 1);
  // A line whose content changed under the same id is encoded again.
  View changed = longView(2, kMaxLines + 1);
  changed.Lines.back().Time = "11:00";
  const std::string line = views.line(changed);
  EXPECT_EQ(views.encoded(), kMaxLines + 2);
  EXPECT_NE(line.find(R"("time":"11:00"})"), std::string::npos);
  // The same id twice with other content: each written as it is.
  View twice{.Title = "T"};
  twice.Lines = {ViewLine{1, "them", "Ada", "a", ""}, ViewLine{1, "them", "Ada", "b", ""}};
  EXPECT_EQ(views.line(twice), EncodeHostIn(HostIn{.View = twice}) + "\n");
}

}  // namespace
}  // namespace fernlight::chatwin
