#include "internal/base/random.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace fernlight::base {
namespace {

TEST(SecureRandom, FillsEveryByte) {
  // Two draws of 64 bytes agreeing, or a byte position zero in all of 32 draws,
  // would each take a broken generator (or a fill that stops short).
  std::array<unsigned char, 64> a{}, b{};
  SecureRandom(a.data(), a.size());
  SecureRandom(b.data(), b.size());
  EXPECT_NE(a, b);
  std::array<unsigned char, 64> seen{};
  for (int i = 0; i < 32; ++i) {
    std::array<unsigned char, 64> c{};
    SecureRandom(c.data(), c.size());
    for (std::size_t j = 0; j < c.size(); ++j) seen[j] |= c[j];
  }
  for (std::size_t j = 0; j < seen.size(); ++j) EXPECT_NE(seen[j], 0) << "byte " << j;
  EXPECT_NE(SecureRandomValue<std::uint64_t>(), SecureRandomValue<std::uint64_t>());
}

TEST(SecureRandom, ASourceThatFillsIsUsedWhole) {
  std::vector<unsigned char> out(10, 0);
  int calls = 0;
  SecureRandomFrom(
      [&](unsigned char* p, int n, std::string*) {
        ++calls;
        for (int i = 0; i < n; ++i) p[i] = 0xAB;
        return true;
      },
      out.data(), out.size());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(out, std::vector<unsigned char>(10, 0xAB));
}

TEST(SecureRandomDeathTest, AFailingSourceEndsTheProcess) {
  // Carrying on would send whatever the buffer held as an id a peer must not
  // guess, so there is no way back from here.
  const RandomSource failing = [](unsigned char*, int, std::string* why) {
    *why = "entropy source gone";
    return false;
  };
  unsigned char id[12] = {};
  EXPECT_DEATH_IF_SUPPORTED(SecureRandomFrom(failing, id, sizeof id),
                            "fatal: no secure random bytes: entropy source gone");
}

}  // namespace
}  // namespace fernlight::base
