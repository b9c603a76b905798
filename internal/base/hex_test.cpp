#include "internal/base/hex.h"

#include <gtest/gtest.h>

namespace fernlight::base {
namespace {

TEST(Hex, EveryByteTwoLowerCaseDigits) {
  EXPECT_EQ(EncodeHex(""), "");
  EXPECT_EQ(EncodeHex(std::string_view("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(char(b));
  const std::string hex = EncodeHex(all);
  ASSERT_EQ(hex.size(), 512u);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(std::stoi(hex.substr(2 * b, 2), nullptr, 16), b) << b;
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace fernlight::base
