#include "internal/win/owned_windows.h"

#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fernlight::win {
namespace {

// Records what is closed; -1 is the empty value.
std::vector<int> closed;

struct fakeTraits {
  using Value = int;
  static Value Empty() { return -1; }
  static bool IsEmpty(Value v) { return v == -1; }
  static void Close(Value v) { closed.push_back(v); }
};
using Fake = Owned<fakeTraits>;

TEST(Owned, ClosesEachValueOnce) {
  struct Case {
    const char* name;
    void (*steps)();
    std::vector<int> closed;
  };
  const Case cases[] = {
      {"dropped", [] { Fake a(1); }, {1}},
      {"empty",
       [] {
         Fake a;
         Fake b(-1);
       },
       {}},
      {"reset",
       [] {
         Fake a(1);
         a.Reset(2);
         EXPECT_EQ(a.Get(), 2);
         a.Reset();
         EXPECT_FALSE(a);
       },
       {1, 2}},
      {"reset to itself",
       [] {
         Fake a(1);
         a.Reset(1);
       },
       {1}},
      {"released",
       [] {
         Fake a(1);
         EXPECT_EQ(a.Release(), 1);
         EXPECT_FALSE(a);
       },
       {}},
      {"moved",
       [] {
         Fake a(1);
         Fake b(std::move(a));
         EXPECT_FALSE(a);
         EXPECT_EQ(b.Get(), 1);
       },
       {1}},
      {"move-assigned",
       [] {
         Fake a(1);
         Fake b(2);
         b = std::move(a);
         EXPECT_EQ(closed, std::vector<int>{2});
       },
       {2, 1}},
      {"self-assigned",
       [] {
         Fake a(1);
         Fake& r = a;
         a = std::move(r);
         EXPECT_EQ(a.Get(), 1);
       },
       {1}},
      {"put",
       [] {
         Fake a(1);
         *a.Put() = 3;
         EXPECT_EQ(closed, std::vector<int>{1});
         EXPECT_EQ(a.Get(), 3);
       },
       {1, 3}},
  };
  for (const Case& c : cases) {
    closed.clear();
    c.steps();
    EXPECT_EQ(closed, c.closed) << c.name;
  }
}

bool handleOpen(HANDLE h) {
  DWORD flags = 0;
  return GetHandleInformation(h, &flags) != 0;
}

TEST(Handle, ClosesTheKernelObject) {
  HANDLE raw = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(raw, nullptr);
  {
    Handle h(raw);
    EXPECT_TRUE(h);
    EXPECT_TRUE(handleOpen(raw));
  }
  EXPECT_FALSE(handleOpen(raw));
}

TEST(Handle, NullAndInvalidAreEmpty) {
  EXPECT_FALSE(Handle());
  EXPECT_FALSE(Handle(nullptr));
  EXPECT_FALSE(Handle(INVALID_HANDLE_VALUE));
  // A failed CreateFileW, as callers hold it.
  Handle h(CreateFileW(L"Z:\\no\\such\\folder\\file", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(h);
  EXPECT_EQ(h.Get(), INVALID_HANDLE_VALUE);
}

TEST(Handle, PutTakesAnOutParameter) {
  Handle token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Put()));
  const HANDLE first = token.Get();
  EXPECT_TRUE(handleOpen(first));
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Put()));
  EXPECT_TRUE(handleOpen(token.Get()));
  if (token.Get() != first) {
    EXPECT_FALSE(handleOpen(first));
  }
}

TEST(LocalMemory, HoldsWhatTheSystemAllocated) {
  LocalMemory<wchar_t> text;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, ERROR_ACCESS_DENIED, 0, reinterpret_cast<wchar_t*>(text.Put()), 0, nullptr);
  ASSERT_GT(n, 0u);
  ASSERT_TRUE(text);
  EXPECT_EQ(std::wstring(text.Get()).size(), n);

  int argc = 0;
  LocalMemory<wchar_t*> argv(CommandLineToArgvW(L"prog.exe -code 123456", &argc));
  ASSERT_TRUE(argv);
  ASSERT_EQ(argc, 3);
  EXPECT_STREQ(argv.Get()[2], L"123456");
}

TEST(Icon, DestroysTheIcon) {
  const BYTE and_[32 * 4] = {}, xor_[32 * 4] = {};
  HICON raw = CreateIcon(GetModuleHandleW(nullptr), 32, 32, 1, 1, and_, xor_);
  ASSERT_NE(raw, nullptr);
  ICONINFO info{};
  {
    Icon icon(raw);
    ASSERT_TRUE(GetIconInfo(raw, &info));
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
  }
  EXPECT_FALSE(GetIconInfo(raw, &info));
}

}  // namespace
}  // namespace fernlight::win
