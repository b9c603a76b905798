#include "internal/remotetools/registry/registry.h"

#include <gtest/gtest.h>

#include "internal/remotetools/protocol/errors.h"

namespace fernlight::remotetools {
namespace {

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string errorOf(const base::Error& err) { return stripBadRequest(err.Text()); }

TEST(RegPathTest, Parses) {
  auto p = ParseRegPath("HKCU");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Hive, "HKEY_CURRENT_USER");
  EXPECT_TRUE(p->Parts.empty());
  p = ParseRegPath("hkey_users\\S-1-5-18");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->String(), "HKEY_USERS\\S-1-5-18");
  EXPECT_EQ(*ParseRegPath("hklm\\Software\\"), *ParseRegPath("HKEY_LOCAL_MACHINE\\Software"));
  EXPECT_EQ(*ParseRegPath("HKLM\\"), *ParseRegPath("HKLM"));
  std::string wide = "HKCU\\";
  for (int i = 0; i < 100; ++i)
    wide += "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\\";  // 600 two-byte characters overall
  wide.pop_back();
  EXPECT_TRUE(ParseRegPath(wide));
  EXPECT_TRUE(ParseRegPath("HKLM\\SAMPLE"));
  // Written out, this is exactly the limit: the alias and the full name both pass.
  const std::string parts = std::string(255, 'k') + "\\" + std::string(255, 'k') + "\\" + std::string(255, 'k') +
                            "\\" + std::string(238, 'k');
  auto full = ParseRegPath("HKCU\\" + parts);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->String().size(), 1024u);
  EXPECT_EQ(*ParseRegPath(full->String()), *full);
}

TEST(RegPathTest, Refuses) {
  struct tc {
    std::string path, want;
  };
  const tc cases[] = {
      {"", "path must be text of 1 to 1024 characters"},
      {std::string(1025, 'a'), "path must be text of 1 to 1024 characters"},
      {"HKCU\\" + std::string(1019, 'k').replace(255, 1, "\\").replace(511, 1, "\\").replace(767, 1, "\\"),
       "path must be text of 1 to 1024 characters, also with its hive written out as HKEY_CURRENT_USER"},
      {"HKCU\\a\tb", "path must not contain control characters"},
      {"HKCU\\a\x7f", "path must not contain control characters"},
      {"\\HKCU",
       "\"\" is not a hive: use HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CLASSES_ROOT, HKEY_CURRENT_CONFIG or "
       "HKEY_CURRENT_USER"},
      {"HKLM\\\\", "path has an empty key name (two backslashes together)"},
      {"HKLM\\" + std::string(256, 'k'), "a key name is at most 255 characters"},
      {"HKLM\\sam\\Domains",
       "HKEY_LOCAL_MACHINE\\SAM holds password hashes and other secrets, so remote tools never "
       "read or change it."},
      {"HKEY_LOCAL_MACHINE\\Security",
       "HKEY_LOCAL_MACHINE\\SECURITY holds password hashes and other secrets, so "
       "remote tools never read or change it."},
  };
  for (const auto& c : cases) {
    auto p = ParseRegPath(c.path);
    ASSERT_FALSE(p) << c.path;
    EXPECT_EQ(errorOf(p.error()), c.want) << c.path;
  }
  EXPECT_EQ(codeOf(ParseRegPath("HKLM\\SAM").error()), "refused_key");
  EXPECT_TRUE(ParseRegPath("HKLM\\x\\\\y").error().Is(ErrBadRequest));
}

TEST(RegNameTest, KeyAndValueNames) {
  EXPECT_FALSE(ValidRegKeyName(std::string(255, 'k')));
  EXPECT_EQ(errorOf(ValidRegKeyName(std::string(256, 'k'))), "a key name must be 1 to 255 characters");
  EXPECT_EQ(errorOf(ValidRegKeyName("")), "a key name must be 1 to 255 characters");
  EXPECT_EQ(errorOf(ValidRegKeyName("a\\b")), "a key name must not contain a backslash");
  EXPECT_EQ(errorOf(ValidRegKeyName("a\nb")), "a key name must not contain control characters");
  EXPECT_FALSE(ValidRegValueName(""));
  EXPECT_FALSE(ValidRegValueName(std::string(16383, 'v')));
  EXPECT_EQ(errorOf(ValidRegValueName(std::string(16384, 'v'))), "a value name is at most 16383 characters");
  EXPECT_EQ(errorOf(ValidRegValueName("a\rb")), "a value name must not contain control characters");
}

TEST(RegTypeTest, Names) {
  EXPECT_EQ(RegTypeName(42), "REG_TYPE_42");
  EXPECT_EQ(RegTypeName(10), "REG_RESOURCE_REQUIREMENTS_LIST");
  for (std::string_view n :
       {"REG_SZ", "REG_EXPAND_SZ", "REG_MULTI_SZ", "REG_DWORD", "REG_QWORD", "REG_BINARY", "REG_NONE"}) {
    ASSERT_TRUE(regTypeNumber(n)) << n;
    EXPECT_EQ(RegTypeName(*regTypeNumber(n)), n);
  }
  EXPECT_FALSE(regTypeNumber("REG_LINK"));
  EXPECT_FALSE(regTypeNumber("REG_DWORD_BIG_ENDIAN"));
  EXPECT_EQ(errorOf(ParseRegData(42, "00").error()), "values of type REG_TYPE_42 cannot be set here");
  EXPECT_EQ(errorOf(ParseRegData(6, "00").error()), "values of type REG_LINK cannot be set here");
}

TEST(RegDataTest, Converts) {
  struct tc {
    std::uint32_t type;
    std::string text;
    std::string want;  // hex bytes, or the error
    bool ok;
  };
  const tc cases[] = {
      {kRegDword, "4294967295", "ff ff ff ff", true},
      {kRegDword, "0xFFFFFFFF", "ff ff ff ff", true},
      {kRegDword, " 42 ", "2a 00 00 00", true},
      {kRegDword, "0x", "a REG_DWORD in hex is 0x and 1 to 8 hex digits", false},
      {kRegDword, "0x123456789", "a REG_DWORD in hex is 0x and 1 to 8 hex digits", false},
      {kRegDword, "-1", "a REG_DWORD is a whole number from 0 to 4294967295, or 0x and hex", false},
      {kRegDword, "+1", "a REG_DWORD is a whole number from 0 to 4294967295, or 0x and hex", false},
      {kRegDword, "4294967296", "a REG_DWORD is a whole number from 0 to 4294967295, or 0x and hex", false},
      {kRegDword, "  ", "a REG_DWORD needs a number", false},
      {kRegQword, "18446744073709551615", "ff ff ff ff ff ff ff ff", true},
      {kRegQword, "18446744073709551616", "a REG_QWORD is a whole number from 0 to 18446744073709551615, or 0x and hex",
       false},
      {kRegQword, "0x1", "01 00 00 00 00 00 00 00", true},
      {kRegBinary, "de-ad be,ef", "de ad be ef", true},
      {kRegBinary, "abc", "binary data is hex bytes, two digits each", false},
      {kRegBinary, "zz", "binary data is hex bytes (0 to 9 and a to f), two digits each", false},
      {kRegNone, "", "", true},
      {kRegMultiSZ, "a\n\nb", "61 00 00 00 62 00 00 00 00 00", true},
      {kRegMultiSZ, "a\r\nb\r\n", "61 00 00 00 62 00 00 00 00 00", true},
      {kRegMultiSZ, "", "00 00", true},
      {kRegSZ, "", "00 00", true},
      {kRegSZ, "\xe2\x82\xac", "ac 20 00 00", true},
      {kRegSZ, "\xf0\x9f\x98\x80", "3d d8 00 de 00 00", true},
      {kRegSZ, std::string("a\0b", 3), "text must not contain a NUL character", false},
      {kRegMultiSZ, std::string("a\0b", 3), "text must not contain a NUL character", false},
      {kRegSZ, std::string(65537, 'x'), "data must be at most 65536 characters", false},
  };
  for (const auto& c : cases) {
    auto got = ParseRegData(c.type, c.text);
    if (c.ok) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
      EXPECT_EQ(hex(*got), c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(errorOf(got.error()), c.want) << c.text;
      EXPECT_TRUE(got.error().Is(ErrBadRequest));
    }
  }
}

}  // namespace
}  // namespace fernlight::remotetools
