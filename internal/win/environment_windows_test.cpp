#include "internal/win/environment_windows.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "internal/win/text_windows.h"

namespace fernlight::win {
namespace {

TEST(EnvironmentValue, SetEmptyLongAndUnset) {
  const std::string name = "FERNLIGHT_ENV_TEST_\xC3\x9F";
  for (const std::string& value : {std::string("plain"),
                                   std::string("Gr\xC3\xBC\xC3\x9F"
                                               "e \xF0\x9F\x98\x80"),
                                   std::string(32000, 'x')}) {
    ASSERT_TRUE(SetEnvironmentVariableW(ToWide(name).c_str(), ToWide(value).c_str()));
    EXPECT_EQ(EnvironmentValue(name), value) << value.size();
  }
  ASSERT_TRUE(SetEnvironmentVariableW(ToWide(name).c_str(), L""));
  EXPECT_EQ(EnvironmentValue(name), "");
  ASSERT_TRUE(SetEnvironmentVariableW(ToWide(name).c_str(), nullptr));
  EXPECT_EQ(EnvironmentValue(name), "");
}

}  // namespace
}  // namespace fernlight::win
