#include "internal/webrtc/rtp/rtcp_feedback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fernlight::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;

void put16(Bytes& b, unsigned v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}

// A transport-wide feedback packet written out by hand: header, the given chunk
// words, the delta bytes as they go on the wire, zeros to 32 bits.
Bytes twcc(unsigned base, unsigned count, std::uint32_t reference, std::vector<unsigned> chunks, Bytes deltas) {
  Bytes b = {0x8F, 205, 0, 0, 0, 0, 0, 1, 0xCA, 0xFE, 0, 1};
  put16(b, base);
  put16(b, count);
  b.push_back(std::uint8_t(reference >> 16));
  b.push_back(std::uint8_t(reference >> 8));
  b.push_back(std::uint8_t(reference));
  b.push_back(0);  // feedback count
  for (unsigned c : chunks) put16(b, c);
  b.insert(b.end(), deltas.begin(), deltas.end());
  while (b.size() % 4) b.push_back(0);
  b[3] = std::uint8_t(b.size() / 4 - 1);
  return b;
}

// Sequence number and arrival in µs after the case's first arrival (-1: lost).
struct Seen {
  std::int64_t seq;
  std::int64_t us;
  friend bool operator==(const Seen&, const Seen&) = default;
  friend void PrintTo(const Seen& s, std::ostream* os) { *os << "{" << s.seq << ", " << s.us << "}"; }
};

struct ArrivalCase {
  std::string name;
  std::vector<Bytes> packets;  // read in this order by one reader
  std::vector<Seen> want;
};

TEST(RtcpFeedback, ArrivalsFromHandBuiltFeedback) {
  const std::vector<ArrivalCase> cases = {
      {"run of small deltas (two-bit symbol 1, run 3)",
       {twcc(10, 3, 1, {0x2003}, {4, 8, 12})},
       {{10, 0}, {11, 2000}, {12, 5000}}},
      {"run of lost packets then a run of small ones",
       {twcc(10, 4, 1, {0x0002, 0x2002}, {0, 4})},
       {{10, -1}, {11, -1}, {12, 0}, {13, 1000}}},
      {"one-bit status vector: received, lost, lost, received...",
       {twcc(500, 14, 1, {0xA492}, {1, 2, 3, 4, 5})},
       {{500, 0},
        {501, -1},
        {502, -1},
        {503, 500},
        {504, -1},
        {505, -1},
        {506, 1250},
        {507, -1},
        {508, -1},
        {509, 2250},
        {510, -1},
        {511, -1},
        {512, 3500},
        {513, -1}}},
      {"two-bit vector: small, large forward, large back (reordered), lost",
       {twcc(7, 4, 2, {0xC000 | 1 << 12 | 2 << 10 | 2 << 8}, {40, 0x03, 0xE8, 0xFF, 0x38})},
       {{7, 0}, {8, 250000}, {9, 200000}, {10, -1}}},
      {"a vector's symbols past the count are ignored",
       {twcc(7, 2, 2, {0xC000 | 1 << 12 | 1 << 10 | 1 << 8 | 1 << 6}, {1, 1})},
       {{7, 0}, {8, 250}}},
      {"sequence numbers wrap inside one packet",
       {twcc(0xFFFE, 4, 0, {0x2004}, {1, 1, 1, 1})},
       {{0xFFFE, 0}, {0xFFFF, 250}, {0x10000, 500}, {0x10001, 750}}},
      {"the next packet's base wraps to 0",
       {twcc(0xFFFD, 3, 0, {0x2003}, {0, 4, 4}), twcc(0, 2, 1, {0x2002}, {0, 4})},
       {{0xFFFD, 0}, {0xFFFE, 1000}, {0xFFFF, 2000}, {0x10000, 64000}, {0x10001, 65000}}},
      {"a late packet about earlier sequence numbers reads as earlier, not a wrap",
       {twcc(100, 1, 10, {0x2001}, {0}), twcc(90, 1, 9, {0x2001}, {0})},
       {{100, 0}, {90, -64000}}},
      {"an earlier packet across the wrap reads as before it",
       {twcc(2, 1, 10, {0x2001}, {0}), twcc(0xFFFF, 1, 9, {0x2001}, {0})},
       {{2, 0}, {-1, -64000}}},
      {"reference time wraps past the largest 24-bit value",
       {twcc(1, 1, 0x7FFFFF, {0x2001}, {0}), twcc(2, 1, 0x800000, {0x2001}, {0}), twcc(3, 1, 0xFFFFFF, {0x2001}, {0}),
        twcc(4, 1, 0, {0x2001}, {0})},
       {{1, 0}, {2, 64000}, {3, 0x800000LL * 64000}, {4, 0x800001LL * 64000}}},
  };
  for (const ArrivalCase& c : cases) {
    SCOPED_TRACE(c.name);
    FeedbackReader reader;
    std::vector<Seen> got;
    std::optional<base::Duration> first;
    for (const Bytes& b : c.packets) {
      auto parsed = ParseRtcp(b);
      ASSERT_EQ(parsed.size(), 1u);
      ASSERT_TRUE(parsed[0]) << parsed[0].error().Text();
      const auto* f = std::get_if<TransportFeedback>(&*parsed[0]);
      ASSERT_NE(f, nullptr);
      for (const PacketArrival& a : reader.Arrivals(*f)) {
        if (a.arrival && !first) first = a.arrival;
        got.push_back(
            {a.sequence,
             a.arrival ? std::chrono::duration_cast<std::chrono::microseconds>(*a.arrival - *first).count() : -1});
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(RtcpFeedback, Unwrapper) {
  SequenceUnwrapper u;
  EXPECT_EQ(u.Unwrap(65000), 65000);
  EXPECT_EQ(u.Unwrap(10), 65546);     // forward across the wrap
  EXPECT_EQ(u.Unwrap(65530), 65530);  // back across it: reordered
  EXPECT_EQ(u.Unwrap(32762), 32762);  // exactly half back from 65530 reads as back
  Unwrapper<24> r;
  EXPECT_EQ(r.Unwrap(0), 0);
  EXPECT_EQ(r.Unwrap(0xFFFFFF), -1);
}

TEST(RtcpFeedback, SortsACompoundDatagram) {
  const SenderReport sr{1, 0, 0, 0, 0, {ReportBlock{5, 64, 3, 100, 0, 7, 8}}};
  const ReceiverReport rr{1, {ReportBlock{6, 128, 9, 200, 0, 0, 0}}};
  const TransportFeedback tf{1, 2, 5, 0, 0, {PacketStatus::kSmallDelta}, {4}};
  const GenericNack nack{1, 2, {NackItem{10, 1}}};
  const RtcpPacket packets[] = {sr,
                                SourceDescription{{SdesChunk{1, {SdesItem{kSdesCname, "x"}}}}},
                                rr,
                                tf,
                                nack,
                                Remb{1, 0, 3'000'000, {2}},
                                Remb{1, 0, 2'500'000, {2}},
                                OtherRtcp{kRtcpApp, 0, {}}};
  auto wire = BuildRtcp(packets);
  ASSERT_TRUE(wire) << wire.error().Text();
  std::vector<RtcpPacket> read;
  for (auto& r : ParseRtcp(*wire)) read.push_back(*r);
  SortedFeedback s = SortFeedback(read);
  EXPECT_THAT(s.reports, ElementsAre(sr.reports[0], rr.reports[0]));
  EXPECT_THAT(s.nacks, ElementsAre(nack));
  EXPECT_THAT(s.transport, ElementsAre(tf));
  EXPECT_EQ(s.remb, 2'500'000u);  // the last one counts
  EXPECT_FALSE(s.key_frame);
}

TEST(RtcpFeedback, PictureLossAndFullIntraAskForAKeyFrame) {
  for (const Bytes& b : {BuildPli(1, 2), BuildFir(1, 2, 3)}) {
    std::vector<RtcpPacket> read;
    for (auto& r : ParseRtcp(b)) read.push_back(*r);
    EXPECT_TRUE(SortFeedback(read).key_frame);
  }
}

}  // namespace
}  // namespace fernlight::webrtc
