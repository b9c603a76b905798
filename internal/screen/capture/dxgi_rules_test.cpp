#include "internal/screen/capture/dxgi_rules.h"

#include <gtest/gtest.h>

#include <cstring>

namespace fernlight::screen {
namespace {

using namespace std::chrono_literals;

TEST(DXGIRules, RotationsFormatsAndTimeouts) {
  const std::pair<std::uint32_t, int> rotations[] = {{0, 0}, {1, 0}, {2, 90}, {3, 180}, {4, 270}, {5, 0}};
  for (auto [mode, deg] : rotations) EXPECT_EQ(rotationDegrees(mode), deg) << mode;
  for (std::uint32_t f : {87u, 88u, 91u, 93u}) EXPECT_TRUE(isBGRA32(f)) << f;
  for (std::uint32_t f : {0u, 10u, 24u, 28u, 89u, 90u, 92u}) EXPECT_FALSE(isBGRA32(f)) << f;
  EXPECT_EQ(acquireTimeoutMs(0ms), 1u);
  EXPECT_EQ(acquireTimeoutMs(500us), 1u);
  EXPECT_EQ(acquireTimeoutMs(2900us), 2u);
  EXPECT_EQ(acquireTimeoutMs(100ms), 100u);
  EXPECT_EQ(acquireTimeoutMs(-5ms), 1u);
}

TEST(DXGIRules, RectanglesAreNormalised) {
  EXPECT_EQ(normalise(rect{30, 40, 10, 20}), (Rect{10, 20, 30, 40}));
  EXPECT_EQ(normalise(rect{1, 2, 3, 4}), (Rect{1, 2, 3, 4}));
  EXPECT_EQ(normalise(rect{5, 2, 3, 4}), (Rect{3, 2, 5, 4}));
}

std::uint32_t word(int x, int y) { return std::uint32_t(y * 16 + x + 1); }

TEST(DXGIRules, RotateBGRAInto) {
  // 3 x 2, rows 20 bytes apart, with junk past each row's 12 bytes.
  std::vector<std::uint8_t> src(40, 0xEE);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      const std::uint32_t w = word(x, y);
      std::memcpy(&src[y * 20 + x * 4], &w, 4);
    }
  }
  struct {
    int r, ow, oh;
    std::vector<std::pair<std::pair<int, int>, std::pair<int, int>>> moves;  // source -> output
  } cases[] = {
      {90, 2, 3, {{{0, 0}, {1, 0}}, {{2, 1}, {0, 2}}}},
      {180, 3, 2, {{{0, 0}, {2, 1}}, {{2, 1}, {0, 0}}}},
      {270, 2, 3, {{{0, 0}, {0, 2}}, {{2, 1}, {1, 0}}}},
      {0, 3, 2, {{{0, 0}, {0, 0}}, {{2, 1}, {2, 1}}}},
      {45, 3, 2, {{{1, 1}, {1, 1}}}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> dst;
    const turned t = RotateBGRAInto(dst, src, 20, 3, 2, c.r);
    EXPECT_EQ(t.width, c.ow) << c.r;
    EXPECT_EQ(t.height, c.oh) << c.r;
    ASSERT_EQ(dst.size(), 24u) << c.r;
    for (auto [from, to] : c.moves) {
      std::uint32_t got;
      std::memcpy(&got, &dst[(to.second * t.width + to.first) * 4], 4);
      EXPECT_EQ(got, word(from.first, from.second)) << c.r;
    }
    for (std::size_t i = 0; i < dst.size(); ++i) EXPECT_NE(dst[i], 0xEE) << c.r;  // no junk read
  }
  // A destination that is large enough is reused in place.
  std::vector<std::uint8_t> dst(100);
  const std::uint8_t* before = dst.data();
  RotateBGRAInto(dst, src, 20, 3, 2, 90);
  EXPECT_EQ(dst.data(), before);
  EXPECT_EQ(dst.size(), 24u);
}

TEST(DXGIRules, PointerNewsAndPointerOnlyFrames) {
  dxgiRules rules;
  EXPECT_FALSE(rules.NotePointer({.LastPresentTime = 5, .AccumulatedFrames = 1}));
  EXPECT_FALSE(rules.pointer.Known);
  EXPECT_TRUE(rules.NotePointer({.LastMouseUpdateTime = 9, .PointerX = 4, .PointerY = 6, .PointerVisible = true}));
  EXPECT_EQ(rules.pointer, (Pointer{.Monitor = 0, .X = 4, .Y = 6, .Visible = true, .Known = true}));
  EXPECT_TRUE(dxgiRules::NoPicture({.LastPresentTime = 0, .LastMouseUpdateTime = 9, .AccumulatedFrames = 1}));
  EXPECT_TRUE(dxgiRules::NoPicture({.LastPresentTime = 5, .AccumulatedFrames = 0}));
  EXPECT_FALSE(dxgiRules::NoPicture({.LastPresentTime = 5, .AccumulatedFrames = 2}));
}

// Metadata calls that hand out what a test gives them.
metadataCall answer(std::uint32_t hr, std::vector<rect> rects) {
  return [hr, rects](std::uint32_t size, std::uint8_t* buf, std::uint32_t* bytes) {
    const std::uint32_t n = std::uint32_t(rects.size() * sizeof(rect));
    if (n > size) return 0x887A0001u;
    if (n) std::memcpy(buf, rects.data(), n);
    *bytes = n;
    return hr;
  };
}

TEST(DXGIRules, DirtyRectangles) {
  const metadataCall noMoves = answer(0, {});
  const metadataCall oneMove = answer(0, {rect{0, 0, 1, 1}, rect{}});  // 32 bytes: one move
  const metadataCall fails = answer(0x887A0026, {});
  const metadataCall twoDirty = answer(0, {rect{30, 40, 10, 20}, rect{0, 0, 5, 5}});
  struct {
    const char* name;
    int rotation;
    std::uint32_t size;
    metadataCall move, dirty;
    bool full;
    std::vector<Rect> rects;
  } cases[] = {
      {"dirty rectangles, normalised", 0, 64, noMoves, twoDirty, false, {{10, 20, 30, 40}, {0, 0, 5, 5}}},
      {"an empty list", 0, 64, noMoves, answer(0, {}), false, {}},
      {"any move rectangle", 0, 64, oneMove, twoDirty, true, {}},
      {"moves unreadable", 0, 64, fails, twoDirty, true, {}},
      {"dirty unreadable", 0, 64, noMoves, fails, true, {}},
      {"a rotated output", 90, 64, noMoves, twoDirty, true, {}},
      {"no metadata", 0, 0, noMoves, twoDirty, true, {}},
  };
  for (const auto& c : cases) {
    dxgiRules rules;
    std::vector<std::uint8_t> meta;
    const auto got = rules.Dirty(c.rotation, c.size, meta, c.move, c.dirty);
    EXPECT_EQ(got.full, c.full) << c.name;
    EXPECT_EQ(got.dirty, c.rects) << c.name;
  }
  // The buffer grows to the size asked for, and only grows.
  dxgiRules rules;
  std::vector<std::uint8_t> meta;
  rules.Dirty(0, 64, meta, noMoves, twoDirty);
  EXPECT_EQ(meta.capacity(), 64u);
  rules.Dirty(0, 32, meta, noMoves, twoDirty);
  EXPECT_EQ(meta.capacity(), 64u);
}

TEST(DXGIRules, WhatAPictureComesTo) {
  using H = dxgiRules::Hand;
  EXPECT_EQ(dxgiRules::AfterDirty({.full = true}, false), H::Picture);
  EXPECT_EQ(dxgiRules::AfterDirty({.full = false, .dirty = {{0, 0, 1, 1}}}, false), H::Picture);
  EXPECT_EQ(dxgiRules::AfterDirty({.full = false}, true), H::PointerOnly);
  EXPECT_EQ(dxgiRules::AfterDirty({.full = false}, false), H::Nothing);
}

TEST(DXGIRules, BadFormatsAreSkippedThenRefused) {
  using V = dxgiRules::FormatVerdict;
  dxgiRules rules;
  for (int i = 0; i < 9; ++i) EXPECT_EQ(rules.CheckFormat(10), V::Skip) << i;
  EXPECT_EQ(rules.CheckFormat(10), V::Refuse);
  EXPECT_EQ(rules.CheckFormat(10), V::Refuse);  // and each one after
  EXPECT_EQ(rules.badFormat, 11);
  EXPECT_EQ(rules.CheckFormat(87), V::Good);
  EXPECT_EQ(rules.badFormat, 0);
  // A good picture among them starts the count again.
  for (int i = 0; i < 5; ++i) rules.CheckFormat(24);
  rules.CheckFormat(88);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(rules.CheckFormat(24), V::Skip) << i;
  EXPECT_EQ(dxgiRules::badFormatText(10), "desktop duplication gives pixel format 10, not 32 bit BGRA (HDR desktop?)");
}

// The changes of skipped pictures are lost: the next good one must be whole, or a
// region that changed meanwhile would stay stale.
TEST(DXGIRules, PictureAfterSkippedOnesIsWhole) {
  const metadataCall noMoves = answer(0, {});
  const metadataCall dirty = answer(0, {rect{0, 0, 2, 2}});
  dxgiRules rules;
  std::vector<std::uint8_t> meta;
  rules.CheckFormat(10);
  EXPECT_EQ(rules.CheckFormat(87), dxgiRules::FormatVerdict::Good);
  auto c = rules.Dirty(0, 64, meta, noMoves, dirty);
  EXPECT_TRUE(c.full);
  EXPECT_TRUE(c.dirty.empty());
  c = rules.Dirty(0, 64, meta, noMoves, dirty);  // then rectangles again
  EXPECT_FALSE(c.full);
  EXPECT_EQ(c.dirty, (std::vector<Rect>{{0, 0, 2, 2}}));
}

}  // namespace
}  // namespace fernlight::screen
