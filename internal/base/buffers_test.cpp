#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "internal/base/buffer_pool.h"
#include "internal/base/byte_order.h"
#include "internal/base/pop_front.h"

namespace fernlight::base {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ByteOrder, ReadsWhatItWritesMostSignificantFirst) {
  Bytes b;
  byteorder::Append8(b, 0x01);
  byteorder::Append16(b, 0x0203);
  byteorder::Append24(b, 0x040506);
  byteorder::Append32(b, 0x0708090A);
  byteorder::Append64(b, 0x0B0C0D0E0F101112);
  EXPECT_EQ(b, (Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10,
                      0x11, 0x12}));
  EXPECT_EQ(byteorder::Get16(b, 1), 0x0203);
  EXPECT_EQ(byteorder::Get24(b, 3), 0x040506u);
  EXPECT_EQ(byteorder::Get32(b, 6), 0x0708090Au);
  EXPECT_EQ(byteorder::Get64(b, 10), 0x0B0C0D0E0F101112u);

  // In place, and the top bit does not sign-extend.
  byteorder::Put16(b.data(), 0xFFFE);
  byteorder::Put32(b.data() + 2, 0x80000001);
  EXPECT_EQ(byteorder::Get16(b, 0), 0xFFFE);
  EXPECT_EQ(byteorder::Get32(b, 2), 0x80000001u);
  EXPECT_EQ(b[5], 0x01);

  const std::array<std::uint8_t, 4> net{0x12, 0x34, 0x56, 0x78};
  std::uint32_t host32 = 0;
  static_assert(sizeof host32 == net.size());
  std::memcpy(&host32, net.data(), net.size());
  EXPECT_EQ(byteorder::NetOrder32(host32), 0x12345678u);
  std::uint16_t host16 = 0;
  std::memcpy(&host16, net.data(), sizeof host16);
  EXPECT_EQ(byteorder::NetOrder16(host16), 0x1234);
  EXPECT_EQ(byteorder::NetOrder16(byteorder::NetOrder16(0xABCD)), 0xABCD);
}

TEST(PopFront, TakesTheFrontUntilEmpty) {
  std::deque<std::string> q{"one", "two"};
  EXPECT_EQ(PopFront(q), "one");
  EXPECT_EQ(PopFront(q), "two");
  EXPECT_EQ(PopFront(q), std::nullopt);
}

// A buffer type of its own kind, as the RTP batches are.
struct Batch {
  Bytes bytes;
  std::size_t Capacity() const { return bytes.capacity(); }
  void Clear() { bytes.clear(); }
};

Bytes withCapacity(std::size_t n) {
  Bytes b;
  b.reserve(n);
  b.push_back(7);
  return b;
}

TEST(BufferPool, KeepsWithinEachLimit) {
  struct Case {
    const char* name;
    BufferPoolLimits limits;
    std::vector<std::size_t> given;  // capacities, in order
    std::vector<bool> kept;
  };
  const Case cases[] = {
      {"unbounded", {}, {16, 32, 64}, {true, true, true}},
      {"by count", {.buffers = 2}, {16, 16, 16}, {true, true, false}},
      {"by total bytes", {.bytes = 100}, {60, 60, 40}, {true, false, true}},
      {"by one's bytes", {.buffer_bytes = 50}, {60, 50, 10}, {false, true, true}},
      {"no capacity", {}, {0}, {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BufferPool<Bytes> pool(c.limits);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < c.given.size(); ++i) {
      Bytes b = c.given[i] ? withCapacity(c.given[i]) : Bytes{};
      const std::size_t capacity = b.capacity();
      EXPECT_EQ(pool.Give(std::move(b)), c.kept[i]) << i;
      if (c.kept[i]) bytes += capacity;
    }
    EXPECT_EQ(pool.bytes(), bytes);
  }
}

TEST(BufferPool, HandsBackEmptiedBuffersWithTheirCapacity) {
  BufferPool<Bytes> pool({.buffers = 4});
  EXPECT_EQ(pool.Take().capacity(), 0u);  // none kept: a new one
  Bytes b = withCapacity(1000);
  const auto* storage = b.data();
  ASSERT_TRUE(pool.Give(std::move(b)));
  EXPECT_EQ(pool.size(), 1u);
  Bytes again = pool.Take();
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(again.data(), storage);
  EXPECT_GE(again.capacity(), 1000u);
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(pool.bytes(), 0u);

  BufferPool<Batch> batches({.buffers = 1});
  Batch batch{withCapacity(300)};
  ASSERT_TRUE(batches.Give(std::move(batch)));
  Batch out = batches.Take();
  EXPECT_TRUE(out.bytes.empty());
  EXPECT_GE(out.Capacity(), 300u);
}

}  // namespace
}  // namespace fernlight::base
