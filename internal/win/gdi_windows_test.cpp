#include "internal/win/gdi_windows.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/win/gdiplus_windows.h"

namespace fernlight::win {
namespace {

TEST(GdiObject, DeletesTheObject) {
  HBITMAP raw = CreateBitmap(4, 4, 1, 32, nullptr);
  ASSERT_NE(raw, nullptr);
  {
    GdiObject<HBITMAP> bmp(raw);
    EXPECT_EQ(GetObjectType(raw), DWORD(OBJ_BITMAP));
  }
  EXPECT_EQ(GetObjectType(raw), 0u);
}

TEST(MemoryDC, DeletesTheContext) {
  HDC raw = CreateCompatibleDC(nullptr);
  ASSERT_NE(raw, nullptr);
  {
    MemoryDC dc(raw);
    EXPECT_EQ(GetObjectType(raw), DWORD(OBJ_MEMDC));
  }
  EXPECT_EQ(GetObjectType(raw), 0u);
}

TEST(WindowDC, GivesTheScreensContextBack) {
  WindowDC screen(nullptr);
  ASSERT_TRUE(screen);
  EXPECT_GT(GetDeviceCaps(screen.Get(), HORZRES), 0);
  WindowDC moved(std::move(screen));
  EXPECT_FALSE(screen);
  EXPECT_TRUE(moved);
  moved.Reset();
  EXPECT_FALSE(moved);
}

TEST(Selection, PutsThePreviousObjectBack) {
  MemoryDC dc(CreateCompatibleDC(nullptr));
  ASSERT_TRUE(dc);
  const HGDIOBJ before = GetCurrentObject(dc.Get(), OBJ_BITMAP);
  GdiObject<HBITMAP> bmp(CreateBitmap(4, 4, 1, 32, nullptr));
  ASSERT_TRUE(bmp);
  {
    Selection sel(dc.Get(), bmp.Get());
    EXPECT_TRUE(sel);
    EXPECT_EQ(GetCurrentObject(dc.Get(), OBJ_BITMAP), bmp.Get());
    Selection moved(std::move(sel));
    EXPECT_FALSE(sel);
    EXPECT_EQ(GetCurrentObject(dc.Get(), OBJ_BITMAP), bmp.Get());
  }
  EXPECT_EQ(GetCurrentObject(dc.Get(), OBJ_BITMAP), before);
  // Undone, the bitmap can go.
  const HBITMAP raw = bmp.Get();
  bmp.Reset();
  EXPECT_EQ(GetObjectType(raw), 0u);
  // Nothing to select is no selection.
  EXPECT_FALSE(Selection(dc.Get(), nullptr));
}

std::vector<int*> freed;
int WINAPI fakeDelete(int* p) {
  freed.push_back(p);
  return 0;
}

TEST(GdiplusObject, FreesWithItsOwnFunction) {
  int a = 0, b = 0, c = 0;
  freed.clear();
  {
    GdiplusObject<int> x(&a, fakeDelete);
    GdiplusObject<int> y(fakeDelete);
    EXPECT_FALSE(y);
    *y.Put() = &b;
    EXPECT_TRUE(y);
    *y.Put() = &c;  // b goes first
    EXPECT_EQ(freed, std::vector<int*>{&b});
    GdiplusObject<int> z(std::move(x));
    EXPECT_FALSE(x);
    EXPECT_EQ(z.Get(), &a);
    GdiplusObject<int> kept(&b, fakeDelete);
    EXPECT_EQ(kept.Release(), &b);
  }
  EXPECT_EQ(freed, (std::vector<int*>{&b, &a, &c}));
}

}  // namespace
}  // namespace fernlight::win
