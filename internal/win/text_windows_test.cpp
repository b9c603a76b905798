#include "internal/win/text_windows.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace fernlight::win {
namespace {

// The system's own conversion, for texts that are valid UTF-8.
std::wstring systemWide(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(std::size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), w.data(), n);
  return w;
}

TEST(WideText, ValidTextBothWays) {
  for (const std::string& s :
       std::initializer_list<std::string>{"", "plain",
                                          "Jo Tech ist verbunden: Gr\xC3\xBC\xC3\x9F"
                                          "e",
                                          "\xE2\x80\xAE", "emoji \xF0\x9F\x98\x80", std::string("nul\0inside", 10)}) {
    const std::wstring w = ToWide(s);
    EXPECT_EQ(w, systemWide(s)) << s;
    EXPECT_EQ(ToUTF8(w), s) << s;
  }
  EXPECT_EQ(ToWide("\xF0\x9F\x98\x80"), (std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}));
}

TEST(WideText, InvalidTextBecomesReplacementCharacters) {
  struct Case {
    std::string utf8;
    std::wstring wide;
  };
  for (const Case& c : {Case{"a\xFF"
                             "b",
                             L"a\xFFFD"
                             L"b"},
                        Case{"\xC0\xAF", L"\xFFFD\xFFFD"}, Case{"\xE2\x82", L"\xFFFD\xFFFD"}}) {
    EXPECT_EQ(ToWide(c.utf8), c.wide) << c.utf8;
  }
  EXPECT_EQ(ToUTF8(std::wstring{L'x', wchar_t(0xD800), L'y'}), "x\xEF\xBF\xBDy");
  EXPECT_EQ(ToUTF8(std::wstring{wchar_t(0xDC00)}), "\xEF\xBF\xBD");
}

TEST(WideText, NullPointerIsEmpty) {
  EXPECT_EQ(ToUTF8(static_cast<const wchar_t*>(nullptr)), "");
  const wchar_t name[] = L"Ethernet 2";
  EXPECT_EQ(ToUTF8(name), "Ethernet 2");
}

}  // namespace
}  // namespace fernlight::win
