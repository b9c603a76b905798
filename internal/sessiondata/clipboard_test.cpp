#include "internal/sessiondata/clipboard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fernlight::sessiondata {
namespace {

// A clipboard block as the system keeps it: UTF-16LE units, bytes as given.
std::vector<unsigned char> block(const std::u16string& units, std::size_t extraBytes = 0) {
  std::vector<unsigned char> out;
  for (char16_t u : units) {
    out.push_back(static_cast<unsigned char>(u & 0xFF));
    out.push_back(static_cast<unsigned char>(u >> 8));
  }
  out.insert(out.end(), extraBytes, 0x41);
  return out;
}

TEST(ClipboardBlock, TextEndsAtTheFirstNulOrTheLastWholeUnit) {
  struct blockCase {
    const char* name;
    std::vector<unsigned char> bytes;
    std::string want;
  };
  const std::vector<blockCase> cases = {
      {"plain", block(u"hello\0"), "hello"},
      {"no terminating NUL", block(u"hello"), "hello"},
      {"text after the NUL is not read", block(std::u16string(u"ab\0cd", 5)), "ab"},
      {"only a NUL", block(std::u16string(1, u'\0')), ""},
      {"an empty block", {}, ""},
      {"an odd byte count reads the whole units", block(u"abc", 1), "abc"},
      {"one byte", {0x41}, ""},
      {"line endings are kept", block(u"a\r\nb\nc\r"), "a\r\nb\nc\r"},
      {"beyond Latin", block(u"h\u00e9llo \u20ac \U0001F600"), "h\u00e9llo \u20ac \U0001F600"},
      {"an unpaired high surrogate",
       block(u"a\xD800"
             u"b"),
       "a\uFFFD"
       "b"},
      {"an unpaired low surrogate at the end", block(u"a\xDC00"), "a\uFFFD"},
      {"surrogates in the wrong order", block(u"\xDC00\xD800"), "\uFFFD\uFFFD"},
  };
  for (const blockCase& c : cases) EXPECT_EQ(ClipboardBlockText(c.bytes.data(), c.bytes.size()), c.want) << c.name;
}

TEST(ClipboardBlock, ALongTextIsCutToOneUnitMoreThanTheHandlerTakes) {
  const std::u16string longer(kMaxClipboardUnits + 5, u'x');
  auto bytes = block(longer);
  EXPECT_EQ(ClipboardBlockText(bytes.data(), bytes.size()), std::string(kMaxClipboardUnits, 'x'));
  const std::u16string exact(kMaxClipboardUnits, u'y');
  bytes = block(exact);
  EXPECT_EQ(ClipboardBlockText(bytes.data(), bytes.size()).size(), kMaxClipboardUnits);
  EXPECT_GT(kMaxClipboardUnits, std::size_t(1'048'576));
  // A block whose size says more than it holds up to a NUL is read to the NUL.
  bytes = block(std::u16string(u"ab\0", 3) + std::u16string(kMaxClipboardUnits, u'z'));
  EXPECT_EQ(ClipboardBlockText(bytes.data(), bytes.size()), "ab");
}

TEST(ClipboardUnits, EndWithANulAndRefuseOneInside) {
  EXPECT_EQ(ClipboardUnits(""), std::u16string(1, u'\0'));
  EXPECT_EQ(ClipboardUnits("a\r\nb"), std::u16string(u"a\r\nb\0", 5));
  EXPECT_EQ(ClipboardUnits("\u00e9\U0001F600"), std::u16string(u"\u00e9\xD83D\xDE00\0", 4));
  for (std::string_view bad : {std::string_view("a\0b", 3), std::string_view("\0", 1), std::string_view("ab\0", 3)}) {
    auto units = ClipboardUnits(bad);
    ASSERT_FALSE(units.has_value());
    EXPECT_EQ(units.error(), ErrClipboardNul);
    EXPECT_EQ(units.error().Text(), "the text holds a character the clipboard cannot take");
  }
}

TEST(ClipboardOpen, TwentyAttemptsWithAWaitAfterEachFailure) {
  struct openCase {
    const char* name;
    int succeedOn;  // the attempt (from 1) that succeeds; 0 for none
    bool opened;
    int attempts;
    int waits;
  };
  const std::vector<openCase> cases = {
      {"free at once", 1, true, 1, 0},
      {"free on the third", 3, true, 3, 2},
      {"free on the last", 20, true, 20, 19},
      {"never free", 0, false, 20, 20},
  };
  for (const openCase& c : cases) {
    int attempts = 0;
    std::vector<base::Duration> waits;
    const bool opened =
        OpenWithRetries([&] { return ++attempts == c.succeedOn; }, [&](base::Duration d) { waits.push_back(d); });
    EXPECT_EQ(opened, c.opened) << c.name;
    EXPECT_EQ(attempts, c.attempts) << c.name;
    EXPECT_EQ(waits, std::vector<base::Duration>(c.waits, std::chrono::milliseconds(50))) << c.name;
  }
  EXPECT_EQ(ErrClipboardBusy.Text(), "another program is using the clipboard");
}

}  // namespace
}  // namespace fernlight::sessiondata
