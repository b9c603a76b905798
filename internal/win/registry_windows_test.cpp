#include "internal/win/registry_windows.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace fernlight::win {
namespace {

// A key of the test's own under HKCU, removed again at the end.
class RegistryRead : public ::testing::Test {
 protected:
  void SetUp() override {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, key_.c_str()); }

  void set(const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key_.c_str(), name, type, data, bytes), ERROR_SUCCESS);
  }

  const std::wstring key_ = L"Software\\FernlightRegistryReadTest" + std::to_wstring(GetCurrentProcessId());
};

TEST_F(RegistryRead, DwordOnlyOfItsType) {
  const DWORD zero = 0, seven = 7;
  set(L"Zero", REG_DWORD, &zero, sizeof zero);
  set(L"Seven", REG_DWORD, &seven, sizeof seven);
  set(L"Text", REG_SZ, L"1", 4);
  set(L"Short", REG_BINARY, &seven, 2);
  EXPECT_EQ(RegistryDword(HKEY_CURRENT_USER, key_.c_str(), L"Zero"), 0u);
  EXPECT_EQ(RegistryDword(HKEY_CURRENT_USER, key_.c_str(), L"Seven"), 7u);
  EXPECT_EQ(RegistryDword(HKEY_CURRENT_USER, key_.c_str(), L"Text"), std::nullopt);
  EXPECT_EQ(RegistryDword(HKEY_CURRENT_USER, key_.c_str(), L"Short"), std::nullopt);
  EXPECT_EQ(RegistryDword(HKEY_CURRENT_USER, key_.c_str(), L"Missing"), std::nullopt);
  EXPECT_EQ(RegistryDword(HKEY_CURRENT_USER, (key_ + L"\\Missing").c_str(), L"Zero"), std::nullopt);
}

TEST_F(RegistryRead, StringsWithAndWithoutTheirNul) {
  const std::wstring whole = L"C:\\Program Files\\Gr\u00fc\u00dfe";
  set(L"Whole", REG_SZ, whole.c_str(), DWORD((whole.size() + 1) * sizeof(wchar_t)));
  // Stored without its NUL, as a careless writer leaves it.
  set(L"Unended", REG_SZ, L"abc", 3 * sizeof(wchar_t));
  set(L"Empty", REG_SZ, L"", sizeof(wchar_t));
  set(L"Expand", REG_EXPAND_SZ, L"%TEMP%", 7 * sizeof(wchar_t));
  const DWORD one = 1;
  set(L"Number", REG_DWORD, &one, sizeof one);
  EXPECT_EQ(RegistryString(HKEY_CURRENT_USER, key_.c_str(), L"Whole"), whole);
  EXPECT_EQ(RegistryString(HKEY_CURRENT_USER, key_.c_str(), L"Unended"), L"abc");
  EXPECT_EQ(RegistryString(HKEY_CURRENT_USER, key_.c_str(), L"Empty"), L"");
  EXPECT_EQ(RegistryString(HKEY_CURRENT_USER, key_.c_str(), L"Expand"), L"");
  EXPECT_EQ(RegistryString(HKEY_CURRENT_USER, key_.c_str(), L"Number"), L"");
  EXPECT_EQ(RegistryString(HKEY_CURRENT_USER, key_.c_str(), L"Missing"), L"");
  EXPECT_EQ(RegistryString(HKEY_CURRENT_USER, (key_ + L"\\Missing").c_str(), L"Whole"), L"");
}

}  // namespace
}  // namespace fernlight::win
