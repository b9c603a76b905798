#include "internal/brand/icon.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/brand/provider_rules.h"

namespace fernlight::brand {
namespace {

std::string le16(unsigned v) { return {char(v & 0xFF), char(v >> 8)}; }
std::string le32(unsigned v) { return le16(v & 0xFFFF) + le16(v >> 16); }

std::string entry(int width, unsigned size, unsigned offset) {
  return std::string{char(width), char(width), 0, 0} + le16(1) + le16(32) + le32(size) + le32(offset);
}

TEST(ICO, HoldsTheNineSizes) {
  auto images = Images();
  ASSERT_TRUE(images) << images.error().Text();
  std::vector<int> sizes;
  for (const auto& im : *images) {
    sizes.push_back(im.Size);
    EXPECT_TRUE(providerNormalizedPNG(im.PNG, im.Size, im.Size)) << im.Size;
    // A view into the file, not a copy.
    EXPECT_GE(im.PNG.data(), ICO().data());
    EXPECT_LE(im.PNG.data() + im.PNG.size(), ICO().data() + ICO().size());
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 20, 24, 32, 40, 48, 64, 128, 256}));
}

TEST(Best, PicksTheSmallestThatFits) {
  auto images = Images();
  ASSERT_TRUE(images);
  for (auto [want, got] : {std::pair{16, 16},
                           {17, 20},
                           {48, 48},
                           {100, 128},
                           {256, 256},
                           {300, 256},
                           {0, 16},
                           {-5, 16},
                           {1, 16},
                           {129, 256}}) {
    auto b = Best(*images, want);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Size, got) << want;
  }
  EXPECT_FALSE(Best({}, 16));
  // Equal sizes: the first in directory order.
  const std::vector<Image> twins = {{32, "first"}, {32, "second"}, {16, "small"}};
  EXPECT_EQ(Best(twins, 20)->PNG, "first");
  EXPECT_EQ(Best(twins, 64)->PNG, "first");
}

TEST(ParseICO, Malformed) {
  const std::string header = le16(0) + le16(1) + le16(1);
  const std::string good = header + entry(0, 4, 22) + "data";
  auto ok = parseICO(good);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].Size, 256);
  EXPECT_EQ((*ok)[0].PNG, "data");

  struct tc {
    const char* name;
    std::string data;
    const char* want;
  };
  const std::vector<tc> cases = {
      {"empty", "", "not an icon file"},
      {"five bytes", header.substr(0, 5), "not an icon file"},
      {"cursor", le16(0) + le16(2) + le16(1) + entry(16, 4, 22) + "data", "not an icon file"},
      {"reserved set", le16(1) + le16(1) + le16(1) + entry(16, 4, 22) + "data", "not an icon file"},
      {"no entries", le16(0) + le16(1) + le16(0), "icon directory is truncated"},
      {"nine entries in 100 bytes", (le16(0) + le16(1) + le16(9) + std::string(94, '\0')),
       "icon directory is truncated"},
      {"image past the end", header + entry(16, 5, 22) + "data", "icon image lies outside the file"},
      {"offset past the end", header + entry(16, 1, 100) + "data", "icon image lies outside the file"},
      {"image of size 0", header + entry(16, 0, 22) + "data", "icon image lies outside the file"},
      {"offset wraps", header + entry(16, 4, 0xFFFFFFFF) + "data", "icon image lies outside the file"},
  };
  for (const auto& c : cases) {
    auto r = parseICO(c.data);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace fernlight::brand
