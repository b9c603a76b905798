#include "internal/notice/model.h"

#include <gtest/gtest.h>

namespace fernlight::notice {
namespace {

TEST(ModeTest, StatusAndDots) {
  struct Case {
    Mode mode;
    const char* status;
    std::vector<RGB> dots;
  };
  const Case cases[] = {
      {{false, false, false}, "Support connected", {DotConnected}},
      {{true, false, false}, "Recording", {DotRecording}},
      {{false, true, false}, "Pemmo is using the mouse and keyboard", {DotAI}},
      {{true, true, false}, "Recording. Pemmo is using the mouse and keyboard", {DotRecording, DotAI}},
      {{false, false, true}, "Reconnecting\u2026", {DotReconnecting}},
      {{false, true, true}, "Reconnecting\u2026", {DotReconnecting}},
      {{true, false, true}, "Reconnecting\u2026", {DotReconnecting, DotRecording}},
      {{true, true, true}, "Reconnecting\u2026", {DotReconnecting, DotRecording}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Status(c.mode), c.status) << c.mode.Bits();
    EXPECT_EQ(Dots(c.mode), c.dots) << c.mode.Bits();
    EXPECT_EQ(Mode::FromBits(c.mode.Bits()), c.mode);
  }
  EXPECT_EQ((Mode{true, false, true}).Bits(), 5u);
  EXPECT_EQ(Mode::FromBits(0xF8), Mode{});
  // The ellipsis is the one character U+2026.
  EXPECT_EQ(Status(Mode{false, false, true}), "Reconnecting\xE2\x80\xA6");
}

TEST(ThemeTest, Dark) {
  const ThemeReader lightRead = [] { return std::optional<std::uint32_t>(1); };
  const ThemeReader darkRead = [] { return std::optional<std::uint32_t>(0); };
  const ThemeReader unread = [] { return std::optional<std::uint32_t>(); };
  struct Case {
    Theme theme;
    const ThemeReader* reader;
    bool dark;
  };
  const Case cases[] = {
      {0, &darkRead, true}, {0, &lightRead, false}, {0, &unread, false},
      {0, nullptr, false},  {1, &darkRead, false},  {2, &lightRead, true},
      {2, nullptr, true},   {7, &darkRead, true},   {-1, &lightRead, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Dark(c.theme, c.reader ? *c.reader : ThemeReader()), c.dark) << c.theme;
  }
}

TEST(PaletteTest, Colours) {
  EXPECT_EQ(ARGB(LightPalette.Background), 0xFFFFFFFFu);
  EXPECT_EQ(ARGB(DarkPalette.Background), 0xFF111827u);
  EXPECT_EQ(ARGB(LightPalette.EndText), 0xFFDC2626u);
  EXPECT_EQ(ARGB(DarkPalette.EndBorder), 0xFF7F1D1Du);
  EXPECT_EQ(ARGB(DarkPalette.Muted), 0xFFB4BED2u);
  EXPECT_EQ(LightPalette.Hover.ARGB(), 0xFFF3F4F6u);
  EXPECT_EQ(DarkPalette.Hover.ARGB(), 0x0FFFFFFFu);
  EXPECT_EQ(&PaletteFor(true), &DarkPalette);
  EXPECT_EQ(&PaletteFor(false), &LightPalette);
  EXPECT_EQ(ARGB(DotRecording), 0xFFEF4444u);
  EXPECT_EQ(ARGB(DotReconnecting), 0xFFF59E0Bu);
}

TEST(TextTest, ShowableText) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Jo Tech", "Jo Tech"},
      {"", ""},
      {"A&B <b>x</b>", "A&B <b>x</b>"},
      {"Jo\nTech", "Jo\uFFFDTech"},
      {"Jo\tTech\r", "Jo\uFFFDTech\uFFFD"},
      {"evil\u202Egnp.exe", "evil\uFFFDgnp.exe"},
      {"a\u2066b\u2069c\u200Ed\u200F\u061C", "a\uFFFDb\uFFFDc\uFFFDd\uFFFD\uFFFD"},
      {"x\u2028y\u2029", "x\uFFFDy\uFFFD"},
      {std::string("a\0b", 3), "a\uFFFDb"},
      {"\x7F\xC2\x85", "\uFFFD\uFFFD"},
      {"bad\xFF", "bad\uFFFD"},
      {"Zoë 技术员 🙂", "Zoë 技术员 🙂"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShowableText(c.in), c.want) << c.in;
}

TEST(TextTest, CutText) {
  EXPECT_EQ(CutText("abcdef", 6), "abcdef");
  EXPECT_EQ(CutText("abcdefg", 6), "abcde\u2026");
  EXPECT_EQ(CutText("ëëëëëë", 3), "ëë\u2026");
  EXPECT_EQ(CutText("🙂🙂🙂", 2), "🙂\u2026");
  EXPECT_EQ(CutText("abc", 0), "");
  EXPECT_EQ(CutText("", 3), "");
}

}  // namespace
}  // namespace fernlight::notice

#include "internal/notice/window.h"

namespace fernlight::notice {
namespace {

TEST(ErrorsTest, NoWindow) {
  const base::Error err = noWindowError("no Segoe UI font");
  EXPECT_EQ(err.Text(), "the session notice could not be shown: no Segoe UI font");
  EXPECT_TRUE(base::Is(err, ErrNoWindow));
}

}  // namespace
}  // namespace fernlight::notice
