#include "internal/base/text.h"

#include <gtest/gtest.h>

namespace fernlight::base {
namespace {

TEST(Text, QuoteEscapesLikeGo) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain key", R"("plain key")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\b\f\a\v", R"("\n\t\r\b\f\a\v")"},
      {std::string("\0\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", R"("\xff")"},
      {"\xe2\x80\xae", R"("\u202e")"},          // right-to-left override
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Text, UTF8DecodingRefusesInvalidForms) {
  EXPECT_TRUE(ValidUTF8("h\xc3\xa9llo \xf4\x8f\xbf\xbf"));
  EXPECT_FALSE(ValidUTF8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));      // encoded surrogate
  EXPECT_FALSE(ValidUTF8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(ValidUTF8("\xe2\x82"));          // truncated
  EXPECT_EQ(DecodeRune("\xe2\x82\xac").rune, 0x20AC);
  EXPECT_EQ(DecodeRune("\xe2\x82").size, 1);
}

TEST(Text, CutUTF8EndsOnACharacter) {
  struct Case {
    std::string_view in;
    size_t max;
    std::string_view want;
  };
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {"ab\xc3\xa9", 3, "ab"},              // inside a two-byte character
      {"ab\xc3\xa9", 4, "ab\xc3\xa9"},
      {"a\xf0\x9f\x98\x80", 4, "a"},       // inside a four-byte one, at its last byte
      {"a\xf0\x9f\x98\x80", 2, "a"},
      {"\xe2\x82\xac", 2, ""},
      {"a\x80\x80\x80\x80\x80", 5, "a\x80\x80\x80\x80"},  // no start near: cut where asked
  };
  for (const auto& c : cases) EXPECT_EQ(CutUTF8(c.in, c.max), c.want) << Quote(c.in) << " " << c.max;
}

TEST(Text, UTF16RoundTripAndReplacement) {
  const std::string s = "a\xc3\xa9\xf0\x9f\x98\x80z";
  std::u16string w = UTF8ToUTF16(s);
  EXPECT_EQ(w, std::u16string(u"a\u00e9\U0001F600z"));
  EXPECT_EQ(UTF16ToUTF8(w), s);
  EXPECT_EQ(UTF8ToUTF16("a\xff"
                        "b"),
            std::u16string(u"a\uFFFDb"));
  std::u16string lone = u"x";
  lone.push_back(char16_t(0xD800));
  lone.push_back(u'y');
  EXPECT_EQ(UTF16ToUTF8(lone), "x\xef\xbf\xbdy");
}

TEST(Text, TrimAndFold) {
  EXPECT_EQ(TrimSpace(" \t\xc2\xa0 123-456\xe3\x80\x80\n"), "123-456");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xc3\xa9"), "\xc3\xa9");
  EXPECT_TRUE(EqualFold("SessionID", "sessionId"));
  EXPECT_TRUE(EqualFold("\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89"));
  EXPECT_FALSE(EqualFold("chat", "chatId"));
  EXPECT_EQ(ASCIILower("VarnaskFernlight-1.EXE"), "varnaskfernlight-1.exe");
}

}  // namespace
}  // namespace fernlight::base
