#include "internal/notice/layout.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace fernlight::notice {
namespace {

TEST(ScaleTest, Table) {
  struct Case {
    int v, dpi, want;
  };
  const Case cases[] = {
      {44, 96, 44}, {15, 96, 15}, {1, 96, 1},   {44, 144, 66}, {15, 144, 23}, {1, 144, 2},
      {44, 0, 44},  {44, -5, 44}, {8, 120, 10}, {12, 120, 15}, {0, 144, 0},   {220, 192, 440},
  };
  for (const Case& c : cases) EXPECT_EQ(Scale(c.v, c.dpi), c.want) << c.v << " at " << c.dpi;
}

TEST(SpotTest, QuartersAndCentre) {
  const Rect work{0, 0, 1920, 1040};
  EXPECT_EQ(Spot(work, 44, 1, 96), (Point{458, 8}));
  EXPECT_EQ(Spot(work, 44, 2, 96), (Point{1418, 8}));
  EXPECT_EQ(Spot(work, 44, 0, 96), (Point{938, 8}));
  EXPECT_EQ(Spot(work, 44, 7, 96), (Point{938, 8}));  // any other spot centres
  const Rect offset{100, 40, 1100, 800};
  EXPECT_EQ(Spot(offset, 690, 0, 96), (Point{100 + (1000 - 690) / 2, 48}));
  EXPECT_EQ(Spot(offset, 66, 1, 144), (Point{100 + 250 - 33, 40 + 12}));
}

TEST(KindTest, NamesAndClickable) {
  const std::map<Kind, std::pair<std::string_view, bool>> want{
      {Kind::Icon, {"icon", true}},        {Kind::Status, {"status", false}},
      {Kind::Divider, {"divider", false}}, {Kind::Company, {"company", false}},
      {Kind::Person, {"person", false}},   {Kind::Technician, {"technician", false}},
      {Kind::Button, {"button", true}},    {Kind::Minimise, {"minimise", true}},
  };
  for (const auto& [k, w] : want) {
    EXPECT_EQ(String(k), w.first);
    EXPECT_EQ(clickable(k), w.second) << w.first;
  }
}

// Widths as the worked example gives them.
int exampleMeasure(std::string_view text, bool semibold) {
  static const std::map<std::string, int, std::less<>> widths{
      {"Support connected", 120}, {"Acme IT", 80}, {"Jo Tech", 90}, {"Chat", 30}, {"End session", 70}};
  auto it = widths.find(text);
  if (it == widths.end()) return int(text.size()) * 10;
  (void)semibold;
  return it->second;
}

struct WantPart {
  Kind kind;
  int left, top, right, bottom;
};

void expectParts(const BarLayout& l, const std::vector<WantPart>& want) {
  ASSERT_EQ(l.Parts.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Part& p = l.Parts[i];
    EXPECT_EQ(p.Kind, want[i].kind) << i;
    EXPECT_EQ(p.Rect, (Rect{want[i].left, want[i].top, want[i].right, want[i].bottom})) << i << " " << String(p.Kind);
  }
}

TEST(BarTest, WorkedExampleAt96) {
  const BarLayout l = Bar("Support connected", "Acme IT", "Jo Tech", {"Chat", "End session"}, 96, exampleMeasure, 0);
  expectParts(l, {
                     {Kind::Icon, 14, 0, 40, 44},
                     {Kind::Status, 50, 0, 170, 44},
                     {Kind::Divider, 182, 13, 183, 31},
                     {Kind::Company, 195, 0, 275, 44},
                     {Kind::Divider, 287, 13, 288, 31},
                     {Kind::Person, 300, 0, 316, 44},
                     {Kind::Technician, 322, 0, 412, 44},
                     {Kind::Button, 428, 7, 506, 37},
                     {Kind::Button, 514, 7, 632, 37},
                     {Kind::Divider, 644, 13, 645, 31},
                     {Kind::Minimise, 657, 8, 685, 36},
                 });
  EXPECT_EQ(l.Width, 690);
  EXPECT_EQ(l.Height, 44);
  EXPECT_EQ(l.Parts[1].Text, "Support connected");
  EXPECT_EQ(l.Parts[3].Text, "Acme IT");
  EXPECT_EQ(l.Parts[6].Text, "Jo Tech");
  EXPECT_EQ(l.Parts[7].Text, "Chat");
  EXPECT_EQ(l.Parts[7].Button, 0);
  EXPECT_EQ(l.Parts[8].Button, 1);
}

TEST(BarTest, ScaledLengthsAt144) {
  const BarLayout l = Bar("Support connected", "", "", {}, 144, exampleMeasure, 0);
  // Each dp length is scaled on its own: dp(14) + dp(26) = 21 + 39.
  expectParts(l, {
                     {Kind::Icon, 21, 0, 60, 66},
                     {Kind::Status, 75, 0, 195, 66},
                     {Kind::Divider, 213, 19, 215, 46},
                     {Kind::Minimise, 233, 12, 275, 54},
                 });
  EXPECT_EQ(l.Width, 275 + 21 - 27 / 2);
  EXPECT_EQ(l.Height, 66);
}

TEST(BarTest, BlankNamesAreLeftOut) {
  const BarLayout l = Bar("Support connected", "   ", "Jo Tech", {}, 96, exampleMeasure, 0);
  expectParts(l, {
                     {Kind::Icon, 14, 0, 40, 44},
                     {Kind::Status, 50, 0, 170, 44},
                     {Kind::Divider, 182, 13, 183, 31},
                     {Kind::Person, 195, 0, 211, 44},
                     {Kind::Technician, 217, 0, 307, 44},
                     {Kind::Divider, 319, 13, 320, 31},
                     {Kind::Minimise, 332, 8, 360, 36},
                 });
  // A name is kept as given, not trimmed.
  const BarLayout padded = Bar("Support connected", " Acme IT ", " \t", {}, 96, exampleMeasure, 0);
  ASSERT_EQ(padded.Parts.size(), 6u);  // icon, status, divider, company, divider, minimise
  EXPECT_EQ(padded.Parts[3].Kind, Kind::Company);
  EXPECT_EQ(padded.Parts[3].Text, " Acme IT ");
}

auto widthOf(int status, int company, int technician) {
  return [=](std::string_view text, bool) {
    if (text == "S") return status;
    if (text == "C") return company;
    if (text == "T") return technician;
    return 50;
  };
}

TEST(BarTest, ShrinkPasses) {
  struct Case {
    const char* name;
    int company, technician;
    int over;  // how far the unlimited bar is wider than the limit; 0: no limit; below 0: the limit itself
    int wantCompany, wantTechnician;
    bool fits;
  };
  const Case cases[] = {
      {"long names are capped at 220", 500, 400, 0, 220, 220, true},
      {"a tie shrinks the company", 200, 200, 30, 170, 200, true},
      {"the wider company shrinks", 210, 100, 30, 180, 100, true},
      {"the wider technician shrinks", 100, 210, 30, 100, 180, true},
      {"two passes", 150, 160, 200, 62, 48, true},
      {"neither cap goes below 48; the bar stays too wide", 300, 300, -100, 48, 48, false},
  };
  for (const Case& c : cases) {
    const auto m = widthOf(100, c.company, c.technician);
    const BarLayout free = Bar("S", "C", "T", {"B"}, 96, m, 0);
    const int maxWidth = c.over > 0 ? free.Width - c.over : -c.over;
    const BarLayout l = Bar("S", "C", "T", {"B"}, 96, m, maxWidth);
    EXPECT_EQ(measuredOr(l, Kind::Company), c.wantCompany) << c.name;
    EXPECT_EQ(measuredOr(l, Kind::Technician), c.wantTechnician) << c.name;
    EXPECT_EQ(maxWidth <= 0 || l.Width <= maxWidth, c.fits) << c.name << " width " << l.Width;
  }
}

TEST(BarTest, MeasuredOrWithoutThePart) {
  const BarLayout l = Bar("S", "", "", {}, 96, widthOf(10, 0, 0), 0);
  EXPECT_EQ(measuredOr(l, Kind::Company), 0);
  EXPECT_EQ(measuredOr(l, Kind::Icon), 26);
}

TEST(BarTest, Hit) {
  const BarLayout l = Bar("Support connected", "Acme IT", "Jo Tech", {"Chat", "End session"}, 96, exampleMeasure, 0);
  struct Case {
    int x, y;
    std::optional<Kind> want;
    int button = 0;
  };
  const Case cases[] = {
      {14, 0, Kind::Icon},        {39, 43, Kind::Icon},        {40, 20, std::nullopt},     {13, 20, std::nullopt},
      {60, 20, Kind::Status},     {182, 20, Kind::Divider},    {182, 12, std::nullopt},    {200, 1, Kind::Company},
      {305, 20, Kind::Person},    {330, 20, Kind::Technician}, {430, 20, Kind::Button, 0}, {430, 6, std::nullopt},
      {520, 36, Kind::Button, 1}, {520, 37, std::nullopt},     {660, 0, Kind::Minimise},   {684, 43, Kind::Minimise},
      {685, 20, std::nullopt},    {-1, 20, std::nullopt},      {20, 44, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = l.Hit(c.x, c.y);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.x << "," << c.y << " hit " << String(got->Kind);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.x << "," << c.y;
    EXPECT_EQ(got->Kind, *c.want) << c.x << "," << c.y;
    if (got->Kind == Kind::Button) {
      EXPECT_EQ(got->Button, c.button);
    }
  }
}

TEST(RectTest, ContainsIsHalfOpen) {
  const Rect r{10, 20, 30, 40};
  EXPECT_EQ(r.Width(), 20);
  EXPECT_EQ(r.Height(), 20);
  EXPECT_TRUE(r.Contains(10, 20));
  EXPECT_TRUE(r.Contains(29, 39));
  EXPECT_FALSE(r.Contains(30, 39));
  EXPECT_FALSE(r.Contains(29, 40));
  EXPECT_FALSE(r.Contains(9, 25));
}

}  // namespace
}  // namespace fernlight::notice
