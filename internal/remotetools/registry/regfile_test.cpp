#include "internal/remotetools/registry/regfile.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/remotetools/protocol/errors.h"

namespace fernlight::remotetools {
namespace {

const std::string kHead = "Windows Registry Editor Version 5.00\r\n";

RegPath path(std::string_view text) {
  auto p = ParseRegPath(text);
  EXPECT_TRUE(p) << text;
  return p ? *p : RegPath{};
}
RegOp key(std::string_view p) { return {"key", path(p), {}}; }
RegOp deleteKey(std::string_view p) { return {"delete_key", path(p), {}}; }
RegOp value(std::string_view p, std::string name, std::uint32_t type, std::string data) {
  return {"value", path(p), {std::move(name), type, std::move(data)}};
}
RegOp deleteValue(std::string_view p, std::string name) { return {"delete_value", path(p), {std::move(name), 0, {}}}; }

std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int c : b) out.push_back(static_cast<char>(c));
  return out;
}
std::string sz(std::string_view text) { return utf16Bytes(text, true); }
std::string counting(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(i * 7 + 1));
  return out;
}

std::string lines(std::initializer_list<std::string_view> ls) {
  std::string out;
  for (auto l : ls) out += std::string(l) + "\r\n";
  return out;
}

std::string describe(const std::vector<RegOp>& steps) {
  std::string out;
  for (const auto& s : steps) {
    out += s.Kind + " " + s.Path.String() + " " + base::Quote(s.Value.Name) + " " + std::to_string(s.Value.Type) + " " +
           base::Quote(s.Value.Data) + "\n";
  }
  return out;
}

TEST(RegFileWriteTest, Texts) {
  struct tc {
    std::string what;
    std::vector<RegOp> steps;
    std::string want;
  };
  const tc cases[] = {
      {"no steps", {}, kHead},
      {"key, values sharing its line, then a deleted key",
       {key("HKCU\\Software\\Vendor"), value("HKCU\\Software\\Vendor", "", kRegSZ, sz("default")),
        value("hkcu\\software\\VENDOR", "n", kRegDword, bytes({0x78, 0x56, 0x34, 0x12})),
        deleteValue("HKCU\\Software\\Vendor", "old"), deleteValue("HKCU\\Software\\Vendor", ""),
        deleteKey("HKLM\\Software\\Gone")},
       kHead + lines({"", "[HKEY_CURRENT_USER\\Software\\Vendor]", "@=\"default\"", "\"n\"=dword:12345678", "\"old\"=-",
                      "@=-", "", "[-HKEY_LOCAL_MACHINE\\Software\\Gone]"})},
      {"a key step always writes its line",
       {key("HKCU\\A"), key("HKCU\\A")},
       kHead + lines({"", "[HKEY_CURRENT_USER\\A]", "", "[HKEY_CURRENT_USER\\A]"})},
      {"a value right after its key was deleted writes the key line again",
       {deleteKey("HKCU\\A"), value("HKCU\\A", "v", kRegBinary, bytes({1}))},
       kHead + lines({"", "[-HKEY_CURRENT_USER\\A]", "", "[HKEY_CURRENT_USER\\A]", "\"v\"=hex:01"})},
      {"a value of another key writes that key's line",
       {value("HKCU\\A", "v", kRegBinary, ""), value("HKCU\\B", "v", kRegBinary, "")},
       kHead + lines({"", "[HKEY_CURRENT_USER\\A]", "\"v\"=hex:", "", "[HKEY_CURRENT_USER\\B]", "\"v\"=hex:"})},
      {"data forms",
       {value("HKCU\\A", "quote\"back\\slash", kRegSZ, sz("say \"hi\" C:\\x")),
        value("HKCU\\A", "no nul", kRegSZ, bytes({'a', 0})),
        value("HKCU\\A", "after nul", kRegSZ, bytes({'a', 0, 0, 0, 'b', 0, 0, 0})),
        value("HKCU\\A", "lf", kRegSZ, sz("a\nb")), value("HKCU\\A", "cr", kRegSZ, sz("a\rb")),
        value("HKCU\\A", "expand", kRegExpandSZ, sz("%x%")),
        value("HKCU\\A", "short dword", kRegDword, bytes({1, 2, 3})),
        value("HKCU\\A", "qword", kRegQword, bytes({1, 0, 0, 0, 0, 0, 0, 0})), value("HKCU\\A", "none", kRegNone, ""),
        value("HKCU\\A", "type 42", 42, bytes({0xab})), value("HKCU\\A", "big type", 0xFFFFFFFF, bytes({0xAB}))},
       kHead +
           lines({"", "[HKEY_CURRENT_USER\\A]", R"("quote\"back\\slash"="say \"hi\" C:\\x")", "\"no nul\"=hex(1):61,00",
                  "\"after nul\"=hex(1):61,00,00,00,62,00,00,00", "\"lf\"=hex(1):61,00,0a,00,62,00,00,00",
                  "\"cr\"=hex(1):61,00,0d,00,62,00,00,00", "\"expand\"=hex(2):25,00,78,00,25,00,00,00",
                  "\"short dword\"=hex(4):01,02,03", "\"qword\"=hex(b):01,00,00,00,00,00,00,00",
                  "\"none\"=hex(0):", "\"type 42\"=hex(2a):ab", "\"big type\"=hex(ffffffff):ab"})},
  };
  for (const auto& c : cases) {
    auto got = FormatReg(c.steps);
    ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST(RegFileWriteTest, HexWrapsBeforeColumn78) {
  // The default value's first line takes 23 bytes; full continuation lines 25.
  const std::string text = wrapHex("@=hex:", counting(23 + 25 + 3));
  std::vector<std::string> got;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t cut = text.find("\r\n", at);
    ASSERT_NE(cut, std::string::npos);
    got.push_back(text.substr(at, cut - at));
    at = cut + 2;
  }
  ASSERT_EQ(got.size(), 3u) << text;
  EXPECT_EQ(got[0].size(), 6 + 23 * 3 + 1);
  EXPECT_TRUE(got[0].ends_with(",\\"));
  EXPECT_EQ(got[1].size(), 2 + 25 * 3 + 1);
  EXPECT_TRUE(got[1].starts_with("  ") && got[1].ends_with(",\\"));
  EXPECT_EQ(got[2].size(), 2 + 3 * 3 - 1);

  // A last byte needs no comma, so it still fits where another would not.
  EXPECT_EQ(wrapHex("@=hex:", counting(24)).find('\\'), std::string::npos);
  EXPECT_NE(wrapHex("@=hex:", counting(25)).find('\\'), std::string::npos);
  // A name longer than the column keeps the first byte on its line.
  const std::string longName = "\"" + std::string(100, 'n') + "\"=hex:";
  EXPECT_TRUE(wrapHex(longName, bytes({1, 2})).starts_with(longName + "01,\\\r\n  02\r\n"));
  EXPECT_EQ(wrapHex("x=hex:", ""), "x=hex:\r\n");
}

TEST(RegFileWriteTest, RefusesLineBreaksInNames) {
  // A name that could end its line would let an exported text carry a line
  // the registry never held, such as a deleted key.
  const std::string inject = "x\"=-\r\n\r\n[-HKEY_LOCAL_MACHINE\\SOFTWARE]\r\n\"y";
  RegPath broken = path("HKCU\\A");
  broken.Parts.push_back("b\nc");
  struct tc {
    std::string what;
    RegOp step;
    std::string want;
  };
  const tc cases[] = {
      {"value name with CR LF", value("HKCU\\A", inject, kRegSZ, sz("x")),
       "a value name with a line break in it cannot be written to a .reg file"},
      {"value name with LF", value("HKCU\\A", "a\nb", kRegBinary, ""),
       "a value name with a line break in it cannot be written to a .reg file"},
      {"value name with CR", deleteValue("HKCU\\A", "a\rb"),
       "a value name with a line break in it cannot be written to a .reg file"},
      {"key step", {"key", broken, {}}, "a key name with a line break in it cannot be written to a .reg file"},
      {"deleted key step",
       {"delete_key", broken, {}},
       "a key name with a line break in it cannot be written to a .reg file"},
      {"value of such a key",
       {"value", broken, {"v", kRegBinary, ""}},
       "a key name with a line break in it cannot be written to a .reg file"},
      {"value deleted from such a key",
       {"delete_value", broken, {"v", 0, ""}},
       "a key name with a line break in it cannot be written to a .reg file"},
  };
  for (const auto& c : cases) {
    auto got = FormatReg({key("HKCU\\Fine"), c.step});
    ASSERT_FALSE(got) << c.what << ": " << *got;
    EXPECT_EQ(got.error().Text(), c.want) << c.what;
    EXPECT_EQ(codeOf(got.error()), "unsupported_value") << c.what;
  }
  auto got = FormatReg({key("HKCU\\A"), {"rename", path("HKCU\\A"), {}}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "unknown registry step \"rename\"");
}

TEST(RegFileRoundTripTest, StepsComeBackUnchanged) {
  std::string longPath = "HKEY_CURRENT_USER";
  while (longPath.size() + 256 <= 1024) longPath += "\\" + std::string(255, 'k');
  longPath += "\\" + std::string(1024 - longPath.size() - 1, 'e');  // the longest path there is
  std::string wide;                                                 // 255 two-byte characters, the longest key name
  for (int i = 0; i < 255; ++i) wide += "\xc3\xa9";
  std::string loneHigh = bytes({'a', 0, 0x00, 0xD8, 'b', 0, 0, 0});
  std::string loneLow = bytes({0x00, 0xDC, 0, 0});
  std::string paired = bytes({0x3D, 0xD8, 0x00, 0xDE, 0, 0});
  const std::vector<std::vector<RegOp>> corpus = {
      {},
      {key("HKLM\\SOFTWARE\\Vendor"), deleteKey("HKU\\S-1-5-18\\Gone"), key("HKCR\\.txt"), key("HKCC\\System")},
      {key(longPath), value(longPath, "v", kRegDword, bytes({0, 0, 0, 0}))},
      {key("HKCU\\" + wide), value("HKCU\\" + wide, std::string(16383, 'v'), kRegBinary, counting(300))},
      {key("HKCU\\[brackets]\\-dash\\;semi\\ spaced \\=eq\\@at\\\"q\""),
       value("HKCU\\[brackets]\\-dash\\;semi\\ spaced \\=eq\\@at\\\"q\"", "", kRegSZ, sz(""))},
      {key("HKCU\\A"), value("HKCU\\A", "quote\"", kRegSZ, sz("\"")), value("HKCU\\A", "\\", kRegSZ, sz("\\")),
       value("HKCU\\A", "\\\"\\\\\"", kRegSZ, sz("ends in \\")), value("HKCU\\A", "@", kRegSZ, sz("@")),
       value("HKCU\\A", "=", kRegSZ, sz("=")), value("HKCU\\A", " padded ", kRegSZ, sz("  padded  ")),
       value("HKCU\\A", ";", kRegSZ, sz("; not a comment")), value("HKCU\\A", "[x]", kRegSZ, sz("[HKLM\\x]")),
       value("HKCU\\A", "hex:01", kRegSZ, sz("hex:01,\\")), value("HKCU\\A", "tab in data", kRegSZ, sz("a\tb\x01\x7f")),
       value("HKCU\\A", "unicode \xe2\x82\xac \xf0\x9f\x98\x80", kRegSZ, sz("\xe2\x80\xa8 \xc2\x85 \xef\xbb\xbf")),
       deleteValue("HKCU\\A", "\"-\""), deleteValue("HKCU\\A", "")},
      {key("HKCU\\Odd"), value("HKCU\\Odd", "no terminator", kRegSZ, bytes({'a', 0, 'b', 0})),
       value("HKCU\\Odd", "odd length", kRegSZ, bytes({'a', 0, 0})),
       value("HKCU\\Odd", "after nul", kRegSZ, bytes({'a', 0, 0, 0, 'b', 0, 0, 0})),
       value("HKCU\\Odd", "lone high", kRegSZ, loneHigh), value("HKCU\\Odd", "lone low", kRegExpandSZ, loneLow),
       value("HKCU\\Odd", "pair", kRegSZ, paired), value("HKCU\\Odd", "crlf", kRegSZ, sz("line\r\nnext")),
       value("HKCU\\Odd", "empty", kRegSZ, ""), value("HKCU\\Odd", "dword 3", kRegDword, bytes({1, 2, 3})),
       value("HKCU\\Odd", "dword 5", kRegDword, bytes({1, 2, 3, 4, 5})),
       value("HKCU\\Odd", "qword 4", kRegQword, bytes({1, 2, 3, 4}))},
      {key("HKCU\\Multi"),
       value("HKCU\\Multi", "empties", kRegMultiSZ, bytes({'a', 0, 0, 0, 0, 0, 'b', 0, 0, 0, 0, 0})),
       value("HKCU\\Multi", "only end", kRegMultiSZ, bytes({0, 0})), value("HKCU\\Multi", "none", kRegMultiSZ, ""),
       value("HKCU\\Multi", "unclosed", kRegMultiSZ, bytes({'a', 0})),
       value("HKCU\\Multi", "plain", kRegMultiSZ, bytes({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}))},
  };
  std::vector<std::vector<RegOp>> all(corpus);
  // Every settable type, and hex data of every length around the wrap points.
  std::vector<RegOp> types{key("HKCU\\Types")};
  for (std::uint32_t t : {kRegNone, kRegSZ, kRegExpandSZ, kRegBinary, kRegDword, kRegMultiSZ, kRegQword}) {
    for (std::size_t n : {0, 1, 2, 4, 8, 23, 24, 25, 48, 49, 50, 73, 74, 200}) {
      types.push_back(value("HKCU\\Types", RegTypeName(t) + " " + std::to_string(n), t, counting(n)));
    }
  }
  all.push_back(types);
  for (const auto& steps : all) {
    auto text = FormatReg(steps);
    ASSERT_TRUE(text) << describe(steps) << text.error().Text();
    auto back = ParseReg(*text);
    ASSERT_TRUE(back) << *text << "\n" << back.error().Text();
    EXPECT_EQ(describe(*back), describe(steps)) << *text;
    EXPECT_EQ(*back, steps);
    for (std::size_t at = 0; at < text->size();) {
      const std::size_t cut = text->find("\r\n", at);
      ASSERT_NE(cut, std::string::npos) << "the text ends without CR LF";
      const std::string_view line = std::string_view(*text).substr(at, cut - at);
      EXPECT_EQ(line.find('\n'), std::string_view::npos) << *text;
      at = cut + 2;
    }
    EXPECT_FALSE(text->ends_with("\r\n\r\n"));
  }
}

TEST(RegFileReadTest, ControlCharactersInNamesAreWrittenButNotRead) {
  // The writer keeps every name but a broken line; the reader takes only
  // names a technician could give, so such a text is refused, not altered.
  RegPath tabbed = path("HKCU\\A");
  tabbed.Parts.push_back("a\tb");
  struct tc {
    RegOp step;
    std::string want;
  };
  const tc cases[] = {
      {value("HKCU\\A", "a\tb", kRegSZ, sz("x")), "line 4: a value name must not contain control characters"},
      {value("HKCU\\A", std::string("nul\0", 4), kRegSZ, sz("x")),
       "line 4: a value name must not contain control characters"},
      {deleteValue("HKCU\\A", "del\x7f"), "line 4: a value name must not contain control characters"},
      {{"key", tabbed, {}}, "line 3: path must not contain control characters"},
  };
  for (const auto& c : cases) {
    auto text = FormatReg({c.step});
    ASSERT_TRUE(text) << text.error().Text();
    auto back = ParseReg(*text);
    ASSERT_FALSE(back) << *text;
    EXPECT_EQ(back.error().Text(), c.want) << *text;
    EXPECT_EQ(codeOf(back.error()), "invalid_reg_file");
  }
}

TEST(RegFileReadTest, Reads) {
  struct tc {
    std::string what;
    std::string text;
    std::vector<RegOp> want;
  };
  const tc cases[] = {
      {"header alone", "Windows Registry Editor Version 5.00", {}},
      {"blank lines before the header", "\r\n  \r\nWindows Registry Editor Version 5.00\r\n\r\n", {}},
      {"byte-order mark and LF line ends",
       "\xEF\xBB\xBFWindows Registry Editor Version 5.00\n\n[HKCU\\A]\n@=\"x\"\n",
       {key("HKCU\\A"), value("HKCU\\A", "", kRegSZ, sz("x"))}},
      {"comments, blanks and loose spacing",
       "Windows Registry Editor Version 5.00\r\n; a comment\r\n  [hklm\\Software\\]  \r\n"
       "  \"v\"  =  \"a b\"  \r\n@ = -\r\n\"d\"=-\r\n",
       {key("HKLM\\Software"), value("HKLM\\Software", "v", kRegSZ, sz("a b")), deleteValue("HKLM\\Software", ""),
        deleteValue("HKLM\\Software", "d")}},
      {"escapes",
       "Windows Registry Editor Version 5.00\r\n[HKCU\\A]\r\n\"a\\\"b\\\\c\\d\"=\"\\x\\\"\\\\\"\r\n",
       {key("HKCU\\A"), value("HKCU\\A", "a\"b\\cd", kRegSZ, sz("x\"\\"))}},
      {"dwords",
       "Windows Registry Editor Version 5.00\r\n[HKCU\\A]\r\n\"z\"=dword:0\r\n\"f\"=DWORD:ffffffff\r\n"
       "\"s\"=dword: 1A \r\n",
       {key("HKCU\\A"), value("HKCU\\A", "z", kRegDword, bytes({0, 0, 0, 0})),
        value("HKCU\\A", "f", kRegDword, bytes({0xff, 0xff, 0xff, 0xff})),
        value("HKCU\\A", "s", kRegDword, bytes({0x1a, 0, 0, 0}))}},
      {"hex types",
       "Windows Registry Editor Version 5.00\r\n[HKCU\\A]\r\n\"m\"=hex(7):61,00,00,00\r\n"
       "\"q\"=HEX(B):01,02,03,04,05,06,07,08\r\n\"b\"=Hex:AB, cd ,0e\r\n\"e\"=hex:\r\n\"z\"=hex(00000000002):00,00\r\n",
       {key("HKCU\\A"), value("HKCU\\A", "m", kRegMultiSZ, bytes({'a', 0, 0, 0})),
        value("HKCU\\A", "q", kRegQword, bytes({1, 2, 3, 4, 5, 6, 7, 8})),
        value("HKCU\\A", "b", kRegBinary, bytes({0xab, 0xcd, 0x0e})), value("HKCU\\A", "e", kRegBinary, ""),
        value("HKCU\\A", "z", kRegExpandSZ, bytes({0, 0}))}},
      {"hex over three lines",
       "Windows Registry Editor Version 5.00\r\n[HKCU\\A]\r\n\"b\"=hex:01,02,\\\r\n"
       "   03,04,\\  \r\n\t05\r\n\"c\"=hex:06\r\n",
       {key("HKCU\\A"), value("HKCU\\A", "b", kRegBinary, bytes({1, 2, 3, 4, 5})),
        value("HKCU\\A", "c", kRegBinary, bytes({6}))}},
      {"a text value ending in a backslash does not continue",
       "Windows Registry Editor Version 5.00\r\n[HKCU\\A]\r\n\"t\"=\"x\\\\\"\r\n\"u\"=\"y\"\r\n",
       {key("HKCU\\A"), value("HKCU\\A", "t", kRegSZ, sz("x\\")), value("HKCU\\A", "u", kRegSZ, sz("y"))}},
      {"a value after a deleted key's new key line",
       "Windows Registry Editor Version 5.00\r\n[-HKCU\\A]\r\n[HKCU\\A]\r\n@=hex:\r\n",
       {deleteKey("HKCU\\A"), key("HKCU\\A"), value("HKCU\\A", "", kRegBinary, "")}},
  };
  for (const auto& c : cases) {
    auto got = ParseReg(c.text);
    ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
    EXPECT_EQ(describe(*got), describe(c.want)) << c.what;
  }
}

TEST(RegFileReadTest, Refuses) {
  const std::string h = "Windows Registry Editor Version 5.00\r\n";
  const std::string k = h + "[HKCU\\A]\r\n";
  struct tc {
    std::string text;
    std::string want;
    std::string code = "invalid_reg_file";
  };
  const tc cases[] = {
      {"", "line 1: the file is empty; the first line must be Windows Registry Editor Version 5.00"},
      {"\r\n \r\n\n", "line 1: the file is empty; the first line must be Windows Registry Editor Version 5.00"},
      {"REGEDIT4\r\n",
       "line 1: this is an old REGEDIT4 file; save it from Registry Editor as a Registration File (version 5.00) "
       "first"},
      {"\r\n; comment\r\n" + h, "line 2: the first line must be Windows Registry Editor Version 5.00"},
      {"windows registry editor version 5.00\r\n",
       "line 1: the first line must be Windows Registry Editor Version 5.00"},
      {h + "[HKCU\\A\r\n", "line 2: a key line must end with ]"},
      {h + "[\r\n", "line 2: a key line must end with ]"},
      {h + "[]\r\n", "line 2: path must be text of 1 to 1024 characters"},
      {h + "[-]\r\n", "line 2: path must be text of 1 to 1024 characters"},
      {h + "\r\n[Software\\A]\r\n",
       "line 3: \"Software\" is not a hive: use HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CLASSES_ROOT, "
       "HKEY_CURRENT_CONFIG or HKEY_CURRENT_USER"},
      {h + "[HKCU\\\\A]\r\n", "line 2: path has an empty key name (two backslashes together)"},
      {h + "[HKCU\\" + std::string(256, 'k') + "]\r\n", "line 2: a key name is at most 255 characters"},
      {h + "[-HKLM\\sam\\x]\r\n",
       "line 2: HKEY_LOCAL_MACHINE\\SAM holds password hashes and other secrets, so remote tools never read or "
       "change it.",
       "refused_key"},
      {h + "[HKEY_LOCAL_MACHINE\\Security]\r\n",
       "line 2: HKEY_LOCAL_MACHINE\\SECURITY holds password hashes and other secrets, so remote tools never read "
       "or change it.",
       "refused_key"},
      {h + "@=\"x\"\r\n", "line 2: a value must come after the [key] it belongs to"},
      {h + "[-HKCU\\A]\r\n@=\"x\"\r\n", "line 3: a value must come after the [key] it belongs to"},
      {k + "name=\"x\"\r\n", "line 3: a value line is \"name\"=data or @=data"},
      {k + "\"name\" \"x\"\r\n", "line 3: a value line is \"name\"=data or @=data"},
      {k + "\"name\\\r\n", "line 3: a value line is \"name\"=data or @=data"},
      {k + "\"unclosed=\"x\"\r\n", "line 3: a value line is \"name\"=data or @=data"},
      {k + "@\"x\"\r\n", "line 3: a value line is \"name\"=data or @=data"},
      {k + "\"" + std::string(16384, 'v') + "\"=-\r\n", "line 3: a value name is at most 16383 characters"},
      {k + "\"a\tb\"=-\r\n", "line 3: a value name must not contain control characters"},
      {k + "@=dword:\r\n", "line 3: dword: must be followed by 1 to 8 hex digits"},
      {k + "@=dword:123456789\r\n", "line 3: dword: must be followed by 1 to 8 hex digits"},
      {k + "@=dword:-1\r\n", "line 3: dword: must be followed by 1 to 8 hex digits"},
      {k + "@=hex(:00\r\n", "line 3: hex( must be followed by a type number and )"},
      {k + "@=hex():00\r\n", "line 3: hex( must be followed by a type number and )"},
      {k + "@=hex(z):00\r\n", "line 3: hex(z) is not a type number"},
      {k + "@=hex(100000000):00\r\n", "line 3: hex(100000000) is not a type number"},
      {k + "@=hex(-1):00\r\n", "line 3: hex(-1) is not a type number"},
      {k + "@=hex 01\r\n", "line 3: hex data must follow a colon"},
      {k + "@=hex(1) :00\r\n", "line 3: hex data must follow a colon"},
      {k + "@=01,02\r\n", "line 3: data must be \"text\", dword:, hex:, hex(type): or - to delete"},
      {k + "@=\r\n", "line 3: data must be \"text\", dword:, hex:, hex(type): or - to delete"},
      {k + "@=\"x\" y\r\n", "line 3: there is something after the closing quote"},
      {k + "@=\"x\\\r\n", "line 3: text ends in the middle of an escape"},
      {k + "@=\"x\r\n", "line 3: text has no closing quote"},
      {k + "@=hex:01,\r\n", "line 3: hex data is two digit bytes separated by commas"},
      {k + "@=hex:01,,02\r\n", "line 3: hex data is two digit bytes separated by commas"},
      {k + "@=hex:1,02\r\n", "line 3: hex data is two digit bytes separated by commas"},
      {k + "@=hex:0102\r\n", "line 3: hex data is two digit bytes separated by commas"},
      {k + "@=hex:0g\r\n", "line 3: \"0g\" is not a hex byte"},
      {k + "\r\n@=hex:01,\\\r\n  02,\\\r\n  zz\r\n", "line 4: \"zz\" is not a hex byte"},
      {k + "@=\"x\\\r\n\"u\"=\"y\"\r\n", "line 3: text ends in the middle of an escape"},
      {std::string(kMaxRegText + 1, ' '), "line 0: the file is larger than 150 KB"},
  };
  for (const auto& c : cases) {
    auto got = ParseReg(c.text);
    ASSERT_FALSE(got) << c.text.substr(0, 200);
    EXPECT_EQ(got.error().Text(), c.want) << c.text.substr(0, 200);
    EXPECT_EQ(codeOf(got.error()), c.code) << c.text.substr(0, 200);
    EXPECT_EQ(got.error().As<RegParseError>() != nullptr, c.code == "invalid_reg_file");
  }
}

TEST(RegFileReadTest, TakesEveryTypeButLinks) {
  // An export or an undo text reads back whatever the registry held, so that
  // applying it puts a value back as it was; a link is never written.
  std::vector<std::uint32_t> types;
  for (std::uint32_t t = 0; t <= 12; ++t) types.push_back(t);
  types.insert(types.end(), {42, 0x7FFFFFFF, 0xFFFFFFFF});
  for (std::uint32_t t : types) {
    const std::string name = RegTypeName(t);
    const std::vector<RegOp> steps = {key("HKCU\\A"), value("HKCU\\A", name, t, bytes({1, 2, 3, 4, 5, 6, 7, 8}))};
    auto text = FormatReg(steps);
    ASSERT_TRUE(text) << name;
    auto back = ParseReg(*text);
    if (t != kRegLink) {
      ASSERT_TRUE(back) << name << ": " << back.error().Text();
      EXPECT_EQ(*back, steps) << *text;
    } else {
      ASSERT_FALSE(back) << name;
      EXPECT_EQ(back.error().Text(), "line 4: values of type REG_LINK cannot be set here");
    }
  }
  auto got = ParseReg("Windows Registry Editor Version 5.00\r\n[HKCU\\A]\r\n@=hex(6):\r\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "line 3: values of type REG_LINK cannot be set here");
  got = ParseReg("Windows Registry Editor Version 5.00\r\n[HKCU\\A]\r\n@=hex(0000006):00\r\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "line 3: values of type REG_LINK cannot be set here");
}

TEST(RegFileReadTest, ALongNameOverManyContinuedLines) {
  // A long name with its data continued over every line the size limit
  // leaves (the reader once read the name again for each of them).
  const std::string name(16000, 'n');
  std::string text = kHead + "[HKCU\\A]\r\n\"" + name + "\"=hex:";
  std::string data;
  while (text.size() + 9 < kMaxRegText) {
    text += "01,\\\r\n  ";
    data.push_back(1);
  }
  text += "02\r\n";
  data.push_back(2);
  std::size_t lookedAt = 0;
  auto got = ParseReg(text, lookedAt);
  // Each line is looked for a name once, and the joined line once more.
  EXPECT_LE(lookedAt, 2 * text.size());
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1], value("HKCU\\A", name, kRegBinary, data));
  EXPECT_GT(data.size(), 15000u);
}

TEST(RegFileRoundTripTest, TextStepsAreWhatATextReadsBackAs) {
  struct tc {
    std::string what;
    std::vector<RegOp> steps;
    std::vector<RegOp> want;
  };
  RegOp loose = key("HKCU\\A");
  loose.Value = {"ignored", kRegSZ, "x"};
  RegOp deletedWithData = deleteValue("HKCU\\A", "d");
  deletedWithData.Value.Data = "ignored";
  deletedWithData.Value.Type = kRegSZ;
  const tc cases[] = {
      {"values without their key",
       {value("HKCU\\A", "v", kRegBinary, "1"), deleteValue("HKCU\\B", "w")},
       {key("HKCU\\A"), value("HKCU\\A", "v", kRegBinary, "1"), key("HKCU\\B"), deleteValue("HKCU\\B", "w")}},
      {"a key step's value and a deleted value's data are not written",
       {loose, deletedWithData},
       {key("HKCU\\A"), deleteValue("HKCU\\A", "d")}},
      {"a value of the same key in other letters shares its line",
       {key("HKCU\\Soft"), value("hkcu\\SOFT", "v", kRegBinary, "")},
       {key("HKCU\\Soft"), value("HKCU\\Soft", "v", kRegBinary, "")}},
      {"a deleted key ends its line",
       {key("HKCU\\A"), deleteKey("HKCU\\A"), deleteValue("HKCU\\A", "")},
       {key("HKCU\\A"), deleteKey("HKCU\\A"), key("HKCU\\A"), deleteValue("HKCU\\A", "")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(regTextSteps(c.steps)), describe(c.want)) << c.what;
    auto text = FormatReg(c.steps);
    ASSERT_TRUE(text) << c.what;
    auto back = ParseReg(*text);
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(*back, regTextSteps(c.steps)) << c.what << "\n" << *text;
  }
}

TEST(RegFileReadTest, StepLimitNamesTheLine) {
  std::string text = "Windows Registry Editor Version 5.00\r\n[HKCU\\A]\r\n";
  for (std::size_t i = 1; i < kMaxRegSteps; ++i) text += "@=-\r\n";
  auto got = ParseReg(text);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), kMaxRegSteps);
  text += "@=-\r\n";
  got = ParseReg(text);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "line 20002: the file has more than 20000 keys and values");
}

}  // namespace
}  // namespace fernlight::remotetools
