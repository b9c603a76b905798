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

}  // namespace
}  // namespace fernlight::base
