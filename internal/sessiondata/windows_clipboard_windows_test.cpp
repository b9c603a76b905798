// The Windows clipboard through the system's own calls: what is written is what
// the system holds, and what the system holds is what is read.
#include "internal/sessiondata/windows_clipboard_windows.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "internal/base/select.h"
#include "internal/base/thread.h"

namespace fernlight::sessiondata {
namespace {

// Puts data of one format on the clipboard with the system's calls.
// The clipboard needs an owner window for SetClipboardData to succeed.
void putRaw(UINT format, const void* data, std::size_t bytes) {
  HWND owner = CreateWindowExW(0, L"STATIC", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(owner, nullptr);
  ASSERT_TRUE(OpenClipboard(owner));
  EmptyClipboard();
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes);
  ASSERT_NE(h, nullptr);
  std::memcpy(GlobalLock(h), data, bytes);
  GlobalUnlock(h);
  EXPECT_NE(SetClipboardData(format, h), nullptr);
  CloseClipboard();
  DestroyWindow(owner);
}

// The Unicode text the system holds, as units up to the block's end.
std::u16string rawUnits() {
  std::u16string out;
  if (!OpenClipboard(nullptr)) return u"(clipboard busy)";
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    const auto* p = static_cast<const char16_t*>(GlobalLock(h));
    out.assign(p, GlobalSize(h) / 2);
    GlobalUnlock(h);
  }
  CloseClipboard();
  return out;
}

std::u16string untilNul(std::u16string s) { return s.substr(0, s.find(u'\0')); }

TEST(WindowsClipboard, WritesAndReadsUnicodeText) {
  WindowsClipboard clip;
  for (const std::string text : {"hello", "h\u00e9llo w\u00f6rld \u20ac \u4e2d\u6587 \U0001F600", "a\r\nb\nc", " "}) {
    ASSERT_FALSE(clip.WriteText(text)) << text;
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_UNICODETEXT));
    auto back = clip.ReadText();
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, text);
  }
  ASSERT_FALSE(clip.WriteText("caf\u00e9 \U0001F600"));
  EXPECT_EQ(untilNul(rawUnits()), u"caf\u00e9 \U0001F600");
}

TEST(WindowsClipboard, TheEmptyTextIsOneNulUnit) {
  WindowsClipboard clip;
  ASSERT_FALSE(clip.WriteText("something"));
  ASSERT_FALSE(clip.WriteText(""));
  EXPECT_TRUE(IsClipboardFormatAvailable(CF_UNICODETEXT));
  const std::u16string units = rawUnits();
  ASSERT_FALSE(units.empty());
  EXPECT_EQ(units[0], u'\0');
  auto back = clip.ReadText();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "");
}

TEST(WindowsClipboard, ATextWithANulLeavesTheClipboardAlone) {
  WindowsClipboard clip;
  ASSERT_FALSE(clip.WriteText("keep"));
  const base::Error err = clip.WriteText(std::string("a\0b", 3));
  EXPECT_EQ(err.Text(), "the text holds a character the clipboard cannot take");
  auto back = clip.ReadText();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "keep");
}

TEST(WindowsClipboard, APictureAloneReadsAsNoText) {
  BITMAPINFOHEADER dib{sizeof dib};
  dib.biWidth = 2;
  dib.biHeight = 2;
  dib.biPlanes = 1;
  dib.biBitCount = 32;
  dib.biCompression = BI_RGB;
  unsigned char bytes[sizeof dib + 16] = {};
  std::memcpy(bytes, &dib, sizeof dib);
  putRaw(CF_DIB, bytes, sizeof bytes);
  ASSERT_FALSE(IsClipboardFormatAvailable(CF_UNICODETEXT));
  auto back = WindowsClipboard().ReadText();
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, "");
}

TEST(WindowsClipboard, AnUnpairedSurrogateReadsAsTheReplacementCharacter) {
  const char16_t units[] = {u'a', 0xD800, u'b', 0};
  putRaw(CF_UNICODETEXT, units, sizeof units);
  auto back = WindowsClipboard().ReadText();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back,
            "a\uFFFD"
            "b");
}

TEST(WindowsClipboard, ALongTextReadsCut) {
  WindowsClipboard clip;
  ASSERT_FALSE(clip.WriteText(std::string(kMaxClipboardUnits + 10, 'x')));
  auto back = clip.ReadText();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->size(), kMaxClipboardUnits);
}

TEST(WindowsClipboard, AClipboardHeldElsewhereIsWaitedForThenGivenUp) {
  WindowsClipboard clip;
  ASSERT_FALSE(clip.WriteText("before"));
  // Another thread holds the clipboard open, the way another program would.
  std::atomic<bool> held = false;
  base::Latch opened, release;
  base::Thread holder("clipboard holder", [&] {
    held = OpenClipboard(nullptr) != FALSE;
    opened.Set();
    release.Wait();
    if (held) CloseClipboard();
  });
  opened.Wait();
  if (!held) release.Set();
  ASSERT_TRUE(held);
  const auto start = std::chrono::steady_clock::now();
  auto read = clip.ReadText();
  const auto waited = std::chrono::steady_clock::now() - start;
  const base::Error write = clip.WriteText("during");
  release.Set();
  holder.Join();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), ErrClipboardBusy);
  EXPECT_EQ(read.error().Text(), "another program is using the clipboard");
  EXPECT_EQ(write, ErrClipboardBusy);
  EXPECT_GE(waited, std::chrono::milliseconds(900));  // twenty waits of 50 ms
  // Free again: the first try opens it, and the old text is still there.
  auto after = clip.ReadText();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, "before");
}

}  // namespace
}  // namespace fernlight::sessiondata
