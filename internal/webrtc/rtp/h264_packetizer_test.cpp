#include "internal/webrtc/rtp/h264_packetizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace fernlight::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// A NAL unit of this header byte and size whose body holds no zero byte, so that
// it neither contains a start code nor ends in a zero.
Bytes nal(std::uint8_t header, std::size_t size, std::uint32_t seed = 1) {
  std::mt19937 rng(seed);
  Bytes b(size);
  b[0] = header;
  for (std::size_t i = 1; i < size; ++i) b[i] = static_cast<std::uint8_t>(1 + rng() % 255);
  return b;
}

Bytes annexB(const std::vector<Bytes>& units, bool four = true) {
  Bytes out;
  for (const auto& u : units) {
    if (four) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

std::vector<Bytes> split(const Bytes& stream) {
  std::vector<Bytes> out;
  for (auto s : SplitAnnexB(stream)) out.emplace_back(s.begin(), s.end());
  return out;
}

constexpr std::uint8_t kSps = 0x67, kPps = 0x68, kIdr = 0x65, kSlice = 0x41, kAud = 0x09, kSei = 0x06;

TEST(SplitAnnexB, FindsTheNalUnits) {
  const struct {
    std::string name;
    Bytes stream;
    std::vector<Bytes> want;
  } cases[] = {
      {"empty", {}, {}},
      {"four-byte start codes", {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3}, {{0x67, 1, 2}, {0x68, 3}}},
      {"three-byte start codes", {0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3}, {{0x67, 1, 2}, {0x68, 3}}},
      {"mixed", {0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 0, 0, 1, 0x65, 9}, {{0x67, 1}, {0x68}, {0x65, 9}}},
      {"trailing zero bytes", {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 0, 0, 0, 1, 0x68, 2, 0, 0}, {{0x67, 1}, {0x68, 2}}},
      {"leading zero bytes", {0, 0, 0, 0, 0, 0, 1, 0x41, 7}, {{0x41, 7}}},
      {"bytes before the first start code", {0x41, 7, 7, 0, 0, 1, 0x41, 8}, {{0x41, 8}}},
      {"no start code at all", {0x41, 7, 7}, {}},
      {"empty units skipped", {0, 0, 1, 0, 0, 1, 0x41, 1, 0, 0, 0, 1, 0, 0, 1}, {{0x41, 1}}},
      {"emulation prevention kept", {0, 0, 1, 0x41, 0, 0, 3, 1, 0, 0, 3, 0, 5}, {{0x41, 0, 0, 3, 1, 0, 0, 3, 0, 5}}},
      {"start code at the very end", {0, 0, 1, 0x41, 2, 0, 0, 1}, {{0x41, 2}}},
      {"ones that are not start codes",
       {0, 0, 1, 0x41, 0, 1, 0, 2, 1, 0, 0, 2, 1},
       {{0x41, 0, 1, 0, 2, 1, 0, 0, 2, 1}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split(c.stream), c.want) << c.name;
  }
}

struct Emitted {
  std::vector<Bytes> payloads;
  std::vector<bool> last;
};

Emitted packetize(H264Packetizer& p, const Bytes& au) {
  Emitted e;
  p.Packetize(au, [&](std::span<const std::uint8_t> payload, bool last) {
    e.payloads.emplace_back(payload.begin(), payload.end());
    e.last.push_back(last);
  });
  return e;
}

TEST(H264Packetizer, FragmentsALargeIdrAsFuA) {
  const Bytes idr = nal(kIdr, 5000);
  H264Packetizer p;
  const Emitted e = packetize(p, annexB({idr}));
  ASSERT_EQ(e.payloads.size(), 5u);  // 4,999 body bytes in pieces of 1,198
  for (std::size_t i = 0; i < e.payloads.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes& f = e.payloads[i];
    EXPECT_LE(f.size(), kH264MaxPayload);
    EXPECT_EQ(f[0], 0x7C);  // F 0, NRI 3 from the IDR, type 28
    const bool first = i == 0, final = i + 1 == e.payloads.size();
    EXPECT_EQ((f[1] & 0x80) != 0, first);
    EXPECT_EQ((f[1] & 0x40) != 0, final);
    EXPECT_EQ(f[1] & 0x20, 0);  // R
    EXPECT_EQ(f[1] & 0x1F, 5);
    EXPECT_EQ(e.last[i], final);
  }
  EXPECT_EQ(e.payloads[0].size(), kH264MaxPayload);
  auto back = DepacketizeH264(e.payloads);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_THAT(*back, ElementsAre(idr));
}

TEST(H264Packetizer, AggregatesParameterSetsAndASmallSlice) {
  const Bytes sps = nal(kSps, 25), pps = nal(kPps, 4), slice = nal(kSlice, 300);
  H264Packetizer p;
  const Emitted e = packetize(p, annexB({sps, pps, slice}));
  ASSERT_EQ(e.payloads.size(), 1u);
  const Bytes& stap = e.payloads[0];
  EXPECT_EQ(stap[0], 0x78);  // F 0, NRI 3 (the highest of the three), type 24
  EXPECT_EQ(stap.size(), 1 + 2 + 25 + 2 + 4 + 2 + 300u);
  EXPECT_THAT(Bytes(stap.begin() + 1, stap.begin() + 3), ElementsAre(0, 25));
  EXPECT_TRUE(e.last[0]);
  auto back = DepacketizeH264(e.payloads);
  ASSERT_TRUE(back);
  EXPECT_THAT(*back, ElementsAre(sps, pps, slice));
}

TEST(H264Packetizer, AggregationTakesTheHighestNriAndAnyForbiddenBit) {
  H264Packetizer p;
  const Emitted e = packetize(p, annexB({nal(0x06, 10), nal(0x21, 10), nal(0x86, 5)}));
  ASSERT_EQ(e.payloads.size(), 1u);
  EXPECT_EQ(e.payloads[0][0], 0x80 | 0x20 | 24);
}

TEST(H264Packetizer, ParameterSetsThenAFragmentedIdr) {
  const Bytes sps = nal(kSps, 20), pps = nal(kPps, 5), idr = nal(kIdr, 3000);
  H264Packetizer p;
  const Emitted e = packetize(p, annexB({sps, pps, idr}, false));
  ASSERT_EQ(e.payloads.size(), 4u);
  EXPECT_EQ(e.payloads[0][0] & 0x1F, kH264NalStapA);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(e.payloads[i][0] & 0x1F, kH264NalFuA);
  EXPECT_THAT(e.last, ElementsAre(false, false, false, true));
  auto back = DepacketizeH264(e.payloads);
  ASSERT_TRUE(back);
  EXPECT_THAT(*back, ElementsAre(sps, pps, idr));
}

TEST(H264Packetizer, SizesAtTheLimit) {
  const struct {
    std::string name;
    std::vector<std::size_t> sizes;
    std::vector<std::uint8_t> types;  // the NAL type of each payload
    std::vector<std::size_t> payload_sizes;
  } cases[] = {
      {"one unit of exactly the limit", {1200}, {1}, {1200}},
      {"one byte over: two fragments", {1201}, {28, 28}, {1200, 4}},
      {"a pair that just fits one aggregate", {600, 595}, {24}, {1200}},
      {"a pair one byte too big", {600, 596}, {1, 1}, {600, 596}},
      {"a lone small unit goes single", {10}, {1}, {10}},
      {"aggregate, then the rest single", {500, 500, 500}, {24, 1}, {1005, 500}},
      {"big between small ones", {10, 2000, 10, 10}, {1, 28, 28, 24}, {10, 1200, 803, 25}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> units;
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
      units.push_back(nal(kSlice, c.sizes[i], static_cast<std::uint32_t>(i)));
    H264Packetizer p;
    const Emitted e = packetize(p, annexB(units));
    std::vector<std::uint8_t> types;
    std::vector<std::size_t> sizes;
    for (const auto& pl : e.payloads) {
      types.push_back(pl[0] & 0x1F);
      sizes.push_back(pl.size());
    }
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(sizes, c.payload_sizes);
    auto back = DepacketizeH264(e.payloads);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, units);
  }
}

TEST(H264Packetizer, DropsAccessUnitDelimiters) {
  const Bytes slice = nal(kSlice, 50);
  H264Packetizer p;
  const Emitted e = packetize(p, annexB({{kAud, 0xF0}, slice}));
  ASSERT_EQ(e.payloads.size(), 1u);
  EXPECT_EQ(e.payloads[0], slice);  // single NAL unit, no aggregate with the delimiter
  EXPECT_TRUE(packetize(p, annexB({{kAud, 0x10}})).payloads.empty());
}

TEST(H264Packetizer, NothingForAnEmptyAccessUnit) {
  H264Packetizer p;
  EXPECT_TRUE(packetize(p, {}).payloads.empty());
  EXPECT_TRUE(packetize(p, {0, 0, 0, 1}).payloads.empty());
  EXPECT_TRUE(p.Packetize(Bytes{0, 0, 0, 0}).empty());
}

TEST(H264Packetizer, TinyLimitsStillCarryEveryByte) {
  const Bytes idr = nal(kIdr, 10);
  H264Packetizer p(0);  // taken as 3: one body byte per fragment
  EXPECT_EQ(p.MaxPayload(), 3u);
  const Emitted e = packetize(p, annexB({idr, nal(kSei, 2)}));
  EXPECT_EQ(e.payloads.size(), 9u + 1u);
  for (const auto& pl : e.payloads) EXPECT_LE(pl.size(), 3u);
  auto back = DepacketizeH264(e.payloads);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at(0), idr);
}

// Random access units through every limit: payloads stay within it, exactly the last
// is marked, and the depacketiser gives back the NAL units.
TEST(H264Packetizer, RandomAccessUnitsRoundTrip) {
  std::mt19937 rng(20240601);
  for (std::size_t limit : {3u, 7u, 100u, 1200u, 1400u}) {
    H264Packetizer p(limit);
    for (int round = 0; round < 100; ++round) {
      std::vector<Bytes> units;
      const int n = 1 + static_cast<int>(rng() % 6);
      for (int i = 0; i < n; ++i) {
        static const std::uint8_t headers[] = {kSps, kPps, kIdr, kSlice, kSei, 0x01};
        const std::size_t size = 1 + (rng() % 4 == 0 ? rng() % 6000 : rng() % 300);
        units.push_back(nal(headers[rng() % 6], size, static_cast<std::uint32_t>(rng())));
      }
      const Emitted e = packetize(p, annexB(units, rng() % 2 == 0));
      ASSERT_FALSE(e.payloads.empty());
      for (std::size_t i = 0; i < e.payloads.size(); ++i) {
        ASSERT_LE(e.payloads[i].size(), limit);
        ASSERT_EQ(e.last[i], i + 1 == e.payloads.size());
      }
      auto back = DepacketizeH264(e.payloads);
      ASSERT_TRUE(back) << back.error().Text();
      ASSERT_EQ(*back, units) << "limit " << limit << " round " << round;
      ASSERT_EQ(JoinAnnexB(*back), annexB(units));
    }
  }
}

TEST(DepacketizeH264, RefusesBrokenSequences) {
  const struct {
    std::string name;
    std::vector<Bytes> payloads;
    std::string error;
  } cases[] = {
      {"empty payload", {{}}, "payload 0 is empty"},
      {"empty STAP-A", {{24}}, "holds no NAL unit"},
      {"STAP-A cut in a size", {{24, 0}}, "ends inside a size field"},
      {"STAP-A unit past the end", {{24, 0, 5, 1, 2}}, "a NAL unit of 5 bytes runs past"},
      {"STAP-A empty unit", {{24, 0, 0}}, "holds an empty NAL unit"},
      {"FU-A too short", {{28, 0x85}}, "too short"},
      {"FU-A start and end", {{28, 0xC5, 1}}, "both start and end"},
      {"FU-A middle without start", {{28, 0x05, 1}}, "never started"},
      {"FU-A start twice", {{28, 0x85, 1}, {28, 0x85, 2}}, "before the last one ended"},
      {"FU-A left open", {{28, 0x85, 1}}, "never ended"},
      {"FU-A header changes", {{0x7C, 0x85, 1}, {0x7C, 0x41, 2}}, "changes the NAL unit header"},
      {"single inside a fragment", {{28, 0x85, 1}, {0x41, 2}}, "inside an open fragmented"},
      {"STAP-B", {{25, 0, 0}}, "unsupported NAL unit type 25"},
      {"type 0", {{0, 1}}, "unsupported NAL unit type 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DepacketizeH264(c.payloads);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace fernlight::webrtc
