// Cleaning, initials, the view and the transcript.
#include <gtest/gtest.h>

#include "internal/brand/fake_provider.h"
#include "internal/chatwin/window.h"

namespace fernlight::chatwin {
namespace {

TEST(Clean, Cases) {
  struct tc {
    std::string in, want;
  } cases[] = {
      {"a\r\nb", "a\nb"},
      {"a\rb", "ab"},
      {" \t\n ", ""},
      {"a\xFF"
       "b",
       "ab"},
      {"a\r\xFF\nb", "a\nb"},  // what an invalid byte separated joins
      {"x\u202Ey\u2067z\u202Bw", "xyz\u202Bw"},
      {"a\u202Db\u2066c\u2068d\u2069e\u200Ef\u200F", "abcde\u200Ef\u200F"},
      {"a\tb", "a\tb"},
      {std::string("a\0b", 3), "ab"},
      {"a\x1b[31mb\x7f\u0085c", "a[31mbc"},
      {"\u00a0 hi \u3000", "hi"},
  };
  for (const tc& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
  EXPECT_EQ(Clean(std::string(2001, 'a')), std::string(2000, 'a'));
  // Code points, not bytes; nothing is trimmed after the cut.
  std::string euros;
  for (int i = 0; i < 1999; ++i) euros += "\u20ac";
  EXPECT_EQ(Clean(euros + " x"), euros + " ");
}

TEST(CleanName, StaysOnOneLine) {
  EXPECT_EQ(cleanName(" Ada\r\nYou:\tx\u202E "), "Ada You: x");
  EXPECT_EQ(cleanName(std::string("A\0da", 4)), "Ada");
}

TEST(Initials, Cases) {
  struct tc {
    std::string in, want;
  } cases[] = {{"", "?"},
               {"   ", "?"},
               {"jo", "J"},
               {"Mary-Ann O'Neil", "MO"},
               {"123 Bob", "B"},
               {"Anna van der Berg", "AB"},
               {"émile zola", "ÉZ"},
               {"ßen", "ß"},
               {"иван петров", "ИП"},
               {"42 !!", "?"},
               {"李 小龙", "李小"}};
  for (const tc& c : cases) EXPECT_EQ(Initials(c.in), c.want) << c.in;
}

std::vector<numbered> numberedLines(std::vector<Line> lines) {
  std::vector<numbered> out;
  std::int64_t id = 0;
  for (Line& l : lines) out.push_back(numbered{++id, std::move(l)});
  return out;
}

TEST(BuildView, EmptyConversationAndTheKeys) {
  Options o;
  o.Title = "T";
  o.Intro = "I";
  const View v = buildView({}, o);
  EXPECT_EQ(v.Technician, "Your technician");
  EXPECT_EQ(v.Initials, "?");
  EXPECT_EQ(v.Company, "IT support");
  EXPECT_EQ(contract::Write(ViewJSON(v)),
            R"({"title":"T","technician":"Your technician","initials":"?","company":"IT support",)"
            R"("recording":false,"intro":"I","maxText":2000,"lines":[]})");
}

TEST(BuildView, LinesKindsNamesAndTimes) {
  Options o;
  o.Technician = "  Ada Lovelace ";
  o.Provider = brand::FakeProviderContext("Acme Support");
  o.Recording = true;
  const base::SysTime at = base::SysTime(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1)) +
                           std::chrono::hours(9) + std::chrono::minutes(7) + std::chrono::seconds(59);
  const View v = buildView(numberedLines({Line{"", "hi", false, false, at}, Line{"Bob\n\u202EYou", "x"},
                                          Line{"ignored", "me", true}, Line{"x", "note", false, true}}),
                           o);
  EXPECT_EQ(v.Technician, "Ada Lovelace");
  EXPECT_EQ(v.Initials, "AL");
  EXPECT_EQ(v.Company, "Acme Support");
  ASSERT_EQ(v.Lines.size(), 4u);
  EXPECT_EQ(v.Lines[0].Who, "Ada Lovelace");  // empty author: the technician
  EXPECT_EQ(v.Lines[0].Time, localClock(at));
  EXPECT_EQ(v.Lines[0].Time.size(), 5u);
  EXPECT_EQ(v.Lines[1].Who, "Bob You");  // cleaned, on one line
  EXPECT_EQ(v.Lines[1].Time, "");
  EXPECT_EQ(v.Lines[2].Kind, "you");
  EXPECT_EQ(v.Lines[2].Who, "You");
  EXPECT_EQ(v.Lines[3].Kind, "system");
  EXPECT_EQ(v.Lines[3].Who, "");
  EXPECT_EQ(v.Lines[3].ID, 4);
}

TEST(LocalClock, HoursAndMinutesInTheLocalZone) {
  const base::SysTime t = base::SysTime(std::chrono::sys_days(std::chrono::year(2024) / 1 / 15)) +
                          std::chrono::hours(23) + std::chrono::minutes(5);
  const auto off = base::LocalOffset(t);
  const auto local = std::chrono::floor<std::chrono::minutes>(t + off);
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::hh_mm_ss hm(local - day);
  char want[24];
  std::snprintf(want, sizeof want, "%02d:%02d", int(hm.hours().count()), int(hm.minutes().count()));
  EXPECT_EQ(localClock(t), want);
}

TEST(Transcript, IntroAloneOrTheLines) {
  EXPECT_EQ(Transcript("Type here.", {}), "Type here.");
  const base::SysTime at = base::SysTime(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1));
  const std::string t = Transcript("Type here.", {Line{"Ada", "a\nb", false, false, at}, Line{"x", "me", true},
                                                  Line{"", "note\nmore", false, true}, Line{"Eve\r\nYou", "hi"}});
  EXPECT_EQ(t, "Ada (" + localClock(at) + "):\r\na\r\nb\r\n\r\nYou:\r\nme\r\n\r\nnote\r\nmore\r\n\r\nEve You:\r\nhi");
}

}  // namespace
}  // namespace fernlight::chatwin
