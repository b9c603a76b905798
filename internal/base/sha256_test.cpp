#include "internal/base/sha256.h"

#include <gtest/gtest.h>

#include "internal/base/hex.h"

namespace fernlight::base {
namespace {

TEST(Sha256, KnownDigests) {
  struct {
    std::string_view bytes, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sha256Hex(c.bytes), c.hex) << c.bytes;
    EXPECT_EQ(EncodeHex(Sha256Digest(c.bytes)), c.hex) << c.bytes;
    Sha256 h;
    for (char b : c.bytes) ASSERT_FALSE(h.Add(std::string_view(&b, 1)));
    EXPECT_EQ(h.Hex(), c.hex) << c.bytes;
  }
}

TEST(Sha256, RunningHashCarriesOnAfterHexAndApartFromItsCopy) {
  Sha256 h;
  ASSERT_FALSE(h.Add("ab"));
  Sha256 copy = h.Copy();
  EXPECT_EQ(h.Hex(), Sha256Hex("ab"));
  ASSERT_FALSE(h.Add("c"));
  EXPECT_EQ(h.Hex(), Sha256Hex("abc"));
  ASSERT_FALSE(copy.Add("x"));
  EXPECT_EQ(copy.Hex(), Sha256Hex("abx"));
  EXPECT_EQ(h.Hex(), Sha256Hex("abc"));
}

}  // namespace
}  // namespace fernlight::base
