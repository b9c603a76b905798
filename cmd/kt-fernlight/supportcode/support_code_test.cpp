#include "cmd/kt-fernlight/supportcode/support_code.h"

#include <gtest/gtest.h>

namespace fernlight::app {
namespace {

TEST(SupportCode, FromExecutablePath) {
  struct {
    std::string path, want;
  } cases[] = {
      {"C:\\Users\\ann\\Downloads\\VarnaskFernlight-123456.exe", "123456"},
      {"/home/ann/varnaskfernlight 123456 (2).exe", "123456"},
      {"VARNASKFERNLIGHT_654321.exe", "654321"},
      {"VarnaskFernlight123456", "123456"},
      {"VarnaskFernlight_1234567.exe", ""},
      {"VarnaskFernlight-12345.exe", ""},
      {"VarnaskFernlight--123456.exe", ""},
      {"MyVarnaskFernlight-123456.exe", ""},
      {"VarnaskFernlight-123456.exe\\", "123456"},          // trailing separator: no empty element
      {"C:\\VarnaskFernlight-123456.exe\\\\tool.exe", ""},  // only the last element counts
      {"Varna\xc5\xbf\xe2\x84\xaa"
       "Fernlight-111222.exe",
       "111222"},  // long s and Kelvin sign fold
      {"", ""},
      {"///", ""},
      {"/Apps/VarnaskFernlight-123456.app/Contents/MacOS/Fernlight", "123456"},
      {"/Apps/VarnaskFernlight-123456.app/contents/MacOS/Fernlight", ""},
      {"/Apps/VarnaskFernlight-123456.APP/Contents/MacOS/VarnaskFernlight-999999", "999999"},
  };
  for (const auto& c : cases) EXPECT_EQ(codeFromPath(c.path), c.want) << c.path;
}

TEST(SupportCode, BundleIndexScansFromTheEnd) {
  EXPECT_EQ(bundleIndex({"a.app", "Contents", "b.app", "Contents", "x"}), 2);
  EXPECT_EQ(bundleIndex({"a.app", "Contents"}), 0);
  EXPECT_EQ(bundleIndex({"a.app"}), -1);
  EXPECT_EQ(bundleIndex({}), -1);
}

TEST(SupportCode, Normalise) {
  struct {
    std::string typed, want;
  } cases[] = {
      {" 123-456 ", "123456"},
      {"12 34\t56", "123456"},
      {"\xc2\xa0"
       "123456\xe3\x80\x80",
       "123456"},
      {"12345", ""},
      {"1234567", ""},
      {"12a456", ""},
      {"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6", ""},  // Arabic-Indic digits
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normaliseCode(c.typed), c.want) << c.typed;
}

}  // namespace
}  // namespace fernlight::app
