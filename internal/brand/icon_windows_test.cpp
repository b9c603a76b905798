#include "internal/brand/icon_windows.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/brand/icon.h"
#include "internal/win/gdi_windows.h"

namespace fernlight::brand {
namespace {

// The width and height of an icon's colour bitmap.
std::pair<int, int> iconSize(HICON icon) {
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) return {0, 0};
  const win::GdiObject<HBITMAP> colour(info.hbmColor), mask(info.hbmMask);
  BITMAP bm{};
  GetObjectW(colour ? colour.Get() : mask.Get(), sizeof bm, &bm);
  return {bm.bmWidth, bm.bmHeight};
}

TEST(LoadIcon, MakesTheSizeAskedFor) {
  for (int size : {16, 17, 32, 48, 100, 256, 300}) {
    auto icon = LoadIcon(size);
    ASSERT_TRUE(icon) << size << ": " << icon.error().Text();
    ASSERT_NE(*icon, nullptr);
    EXPECT_EQ(iconSize(*icon), std::make_pair(size, size)) << size;
  }
}

// The executable's resources: the icon group "APP" with the same nine pictures
// and the version block.
TEST(Resources, IconGroupAndVersion) {
  HRSRC group = FindResourceW(nullptr, L"APP", MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
  ASSERT_NE(group, nullptr);
  const auto* dir = static_cast<const unsigned char*>(LockResource(LoadResource(nullptr, group)));
  ASSERT_NE(dir, nullptr);
  const int count = dir[4] | (dir[5] << 8);
  EXPECT_EQ(count, 9);
  auto images = Images();
  ASSERT_TRUE(images);
  ASSERT_EQ(images->size(), 9u);
  for (int i = 0; i < count; ++i) {
    const unsigned char* e = dir + 6 + 14 * i;  // GRPICONDIRENTRY
    const int width = e[0] == 0 ? 256 : e[0];
    const unsigned bytes = e[8] | (e[9] << 8) | (e[10] << 16) | (unsigned(e[11]) << 24);
    EXPECT_EQ(width, (*images)[i].Size);
    EXPECT_EQ(bytes, (*images)[i].PNG.size());
  }

  wchar_t path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
  DWORD handle = 0;
  const DWORD n = GetFileVersionInfoSizeW(path, &handle);
  ASSERT_GT(n, 0u);
  std::vector<unsigned char> block(n);
  ASSERT_TRUE(GetFileVersionInfoW(path, 0, n, block.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  EXPECT_EQ(fixed->dwFileVersionMS, (0u << 16) | 2u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);
  wchar_t* text = nullptr;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904B0\\ProductVersion",
                             reinterpret_cast<void**>(&text), &len));
  EXPECT_STREQ(text, L"0.2.0");
}

}  // namespace
}  // namespace fernlight::brand
