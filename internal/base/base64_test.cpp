#include "internal/base/base64.h"

#include <gtest/gtest.h>

namespace fernlight::base {
namespace {

TEST(Base64, Canonical) {
  for (std::string_view bytes : {"", "a", "ab", "abc", "abcd", "\xFF\xFE\x00\x01"}) {
    const std::string text = EncodeBase64(bytes);
    auto back = DecodeBase64(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(EncodeBase64("ab"), "YWI=");
  for (const char* bad :
       {"YWI", "YW=I", "YWJ=", "YQ=", "YR==", "Y===", "YWI=YWI=", "YW\nI=", "YWI= ", "YW-_", "====", "YWJj\r\n"}) {
    EXPECT_FALSE(DecodeBase64(bad)) << bad;
  }
}

TEST(Base64, KnownTexts) {
  std::string every;
  for (int b = 0; b < 256; ++b) every.push_back(char(b));
  const struct {
    std::string bytes;
    std::string_view text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/"},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
      {every,
       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9Q"
       "UVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6Ch"
       "oqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy"
       "8/T19vf4+fr7/P3+/w=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.bytes), c.text);
    EXPECT_EQ(DecodeBase64(c.text), c.bytes) << c.text;
  }
}

// A fault anywhere in a long text, not only in its last group, refuses it all.
TEST(Base64, FaultInsideLongText) {
  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes.push_back(char(i * 7));
  const std::string good = EncodeBase64(bytes);
  ASSERT_EQ(DecodeBase64(good), bytes);
  for (std::size_t at : {std::size_t(0), std::size_t(1), std::size_t(2), std::size_t(3), good.size() / 2,
                         good.size() - 5}) {
    for (char c : {'=', '-', '_', ' ', '\n', '\0', '\x80', '\xFF'}) {
      std::string bad = good;
      bad[at] = c;
      EXPECT_FALSE(DecodeBase64(bad)) << at << " " << int(c);
    }
  }
}

}  // namespace
}  // namespace fernlight::base
