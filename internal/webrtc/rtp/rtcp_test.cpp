#include "internal/webrtc/rtp/rtcp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fernlight::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Every packet of the datagram, failing the test on an error.
std::vector<RtcpPacket> parseAll(const Bytes& b) {
  std::vector<RtcpPacket> out;
  for (auto& r : ParseRtcp(b)) {
    EXPECT_TRUE(r) << r.error().Text();
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

template <class T>
const T& as(const RtcpPacket& p) {
  static const T none{};
  const T* t = std::get_if<T>(&p);
  EXPECT_NE(t, nullptr) << "packet holds alternative " << p.index();
  return t ? *t : none;
}

const Bytes kSenderReport = {0x80, 200, 0, 6,   0x11, 0x22, 0x33, 0x44,  // SSRC
                             0xE0, 0,   0, 0,   0x80, 0,    0,    0,     // NTP
                             0,    1,   0, 0,                            // RTP timestamp
                             0,    0,   0, 10,                           // packets
                             0,    0,   3, 0xE8};                        // octets
const Bytes kSdesBytes = {0x81, 202, 0, 3, 0x11, 0x22, 0x33, 0x44, 1, 4, 'a', 'b', 'c', 'd', 0, 0};
const Bytes kBlockA = {0xAA, 0xBB, 0xCC, 0xDD, 0x40, 0,    0,    5,    0, 1, 0xFF, 0xFF,
                       0,    0,    0,    0x10, 0x12, 0x34, 0x56, 0x78, 0, 1, 0,    0};
const Bytes kBlockB = {0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes kPli = {0x81, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2};

TEST(Rtcp, ReadsSenderReportWithSdes) {
  auto packets = parseAll(cat({kSenderReport, kSdesBytes}));
  ASSERT_EQ(packets.size(), 2u);
  const auto& sr = as<SenderReport>(packets[0]);
  EXPECT_EQ(sr.ssrc, 0x11223344u);
  EXPECT_EQ(sr.ntp_time, 0xE000000080000000u);
  EXPECT_EQ(sr.rtp_timestamp, 0x10000u);
  EXPECT_EQ(sr.packet_count, 10u);
  EXPECT_EQ(sr.octet_count, 1000u);
  EXPECT_TRUE(sr.reports.empty());
  const auto& sdes = as<SourceDescription>(packets[1]);
  ASSERT_EQ(sdes.chunks.size(), 1u);
  EXPECT_EQ(sdes.chunks[0].ssrc, 0x11223344u);
  EXPECT_THAT(sdes.chunks[0].items, ElementsAre(SdesItem{kSdesCname, "abcd"}));
}

TEST(Rtcp, ReadsReportBlocks) {
  Bytes sr = kSenderReport;
  sr[0] = 0x81;
  sr[3] = 12;
  const auto withBlock = parseAll(cat({sr, kBlockA}));
  ASSERT_EQ(withBlock.size(), 1u);
  ASSERT_EQ(as<SenderReport>(withBlock[0]).reports.size(), 1u);

  const Bytes rr = cat({{0x82, 201, 0, 13, 0, 0, 0, 7}, kBlockA, kBlockB});
  auto packets = parseAll(rr);
  ASSERT_EQ(packets.size(), 1u);
  const auto& r = as<ReceiverReport>(packets[0]);
  EXPECT_EQ(r.ssrc, 7u);
  ASSERT_EQ(r.reports.size(), 2u);
  EXPECT_EQ(r.reports[0], (ReportBlock{.ssrc = 0xAABBCCDD,
                                       .fraction_lost = 64,
                                       .cumulative_lost = 5,
                                       .highest_sequence = 0x1FFFF,
                                       .jitter = 16,
                                       .lsr = 0x12345678,
                                       .dlsr = 0x10000}));
  EXPECT_EQ(r.reports[1].ssrc, 2u);
  EXPECT_EQ(r.reports[1].fraction_lost, 255);
  EXPECT_EQ(r.reports[1].cumulative_lost, -1);  // 24-bit signed
  EXPECT_EQ(r.reports[1].highest_sequence, 9u);
}

TEST(Rtcp, ReadsFeedback) {
  const Bytes fir = {0x84, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0xCA, 0xFE, 0, 1, 7, 0, 0, 0};
  const Bytes remb = {0x8F, 206, 0,   5,   0, 0,    0,    1,    0,    0,    0, 0,
                      'R',  'E', 'M', 'B', 1, 0x12, 0x62, 0x5A, 0xCA, 0xFE, 0, 1};
  const Bytes nack = {0x81, 205, 0, 3, 0, 0, 0, 1, 0xCA, 0xFE, 0, 1, 0, 100, 0, 5};
  auto packets = parseAll(cat({kPli, fir, remb, nack}));
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(as<PictureLossIndication>(packets[0]), (PictureLossIndication{1, 2}));
  EXPECT_EQ(as<FullIntraRequest>(packets[1]), (FullIntraRequest{1, 0, {FirEntry{0xCAFE0001, 7}}}));
  const auto& r = as<Remb>(packets[2]);
  EXPECT_EQ(r.bitrate, 2'500'000u);
  EXPECT_THAT(r.ssrcs, ElementsAre(0xCAFE0001u));
  const auto& n = as<GenericNack>(packets[3]);
  EXPECT_EQ(n.media_ssrc, 0xCAFE0001u);
  EXPECT_THAT(n.Lost(), ElementsAre(100, 101, 103));
}

TEST(Rtcp, ReadsTransportFeedbackChunks) {
  // Run of three small deltas, then a two-bit vector: large, not received.
  const Bytes twoBit = {0x8F, 205,  0,    7,    0,    0, 0, 1, 0, 0,
                        0,    2,    0,    0x10, 0,    5, 0, 0, 1, 2,  // base 16, count 5, reference 1, feedback 2
                        0x20, 0x03, 0xE0, 0x00,                       // chunks
                        4,    8,    12,   0xFF, 0xFE, 0, 0, 0};       // deltas, padding
  // One-bit vector of 14: alternately received and not.
  const Bytes oneBit = {0x8F, 205,  0,    7, 0,    0,    0, 1, 0, 0, 0, 2, 0xFF, 0xFF, 0, 14,
                        0xFF, 0xFF, 0xFE, 0, 0xAA, 0xAA, 1, 2, 3, 4, 5, 6, 7,    0,    0, 0};
  auto packets = parseAll(cat({twoBit, oneBit}));
  ASSERT_EQ(packets.size(), 2u);
  const auto& f = as<TransportFeedback>(packets[0]);
  EXPECT_EQ(f.base_sequence, 16);
  EXPECT_EQ(f.reference_time, 1);
  EXPECT_EQ(f.feedback_count, 2);
  using S = PacketStatus;
  EXPECT_THAT(f.statuses, ElementsAre(S::kSmallDelta, S::kSmallDelta, S::kSmallDelta, S::kLargeDelta, S::kNotReceived));
  EXPECT_THAT(f.deltas, ElementsAre(4, 8, 12, -2));
  const auto& g = as<TransportFeedback>(packets[1]);
  EXPECT_EQ(g.base_sequence, 0xFFFF);
  EXPECT_EQ(g.reference_time, -2);
  ASSERT_EQ(g.statuses.size(), 14u);
  for (std::size_t i = 0; i < 14; ++i) EXPECT_EQ(g.statuses[i], i % 2 ? S::kNotReceived : S::kSmallDelta) << i;
  EXPECT_THAT(g.deltas, ElementsAre(1, 2, 3, 4, 5, 6, 7));
}

TEST(Rtcp, KeepsUnknownPacketsAndSkipsPadding) {
  const Bytes app = {0x80, 204, 0, 2, 0, 0, 0, 9, 'n', 'a', 'm', 'e'};
  const Bytes xr = {0x80, 207, 0, 1, 1, 2, 3, 4};
  const Bytes rtpfb3 = {0x83, 205, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2};
  const Bytes afb = {0x8F, 206, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'X'};
  const Bytes bye = {0x81, 203, 0, 3, 0, 0, 0, 9, 4, 'd', 'o', 'n', 'e', 0, 0, 0};
  const Bytes paddedPli = {0xA1, 206, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 4};
  auto packets = parseAll(cat({app, xr, rtpfb3, afb, bye, paddedPli}));
  ASSERT_EQ(packets.size(), 6u);
  EXPECT_EQ(as<OtherRtcp>(packets[0]), (OtherRtcp{204, 0, {0, 0, 0, 9, 'n', 'a', 'm', 'e'}}));
  EXPECT_EQ(as<OtherRtcp>(packets[1]).type, 207);
  EXPECT_EQ(as<OtherRtcp>(packets[2]).count, 3);
  EXPECT_EQ(as<OtherRtcp>(packets[3]).type, 206);
  EXPECT_EQ(as<Goodbye>(packets[4]), (Goodbye{{9}, "done"}));
  EXPECT_EQ(as<PictureLossIndication>(packets[5]), (PictureLossIndication{1, 2}));
}

TEST(Rtcp, MalformedPacketsGiveAnErrorInTheirPlace) {
  const struct {
    std::string name;
    Bytes bad;
    std::string error;
  } cases[] = {
      {"version 1", {0x41, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}, "version 1, want 2"},
      {"SR without sender info", {0x80, 200, 0, 1, 0, 0, 0, 1}, "the sender information needs 24 bytes"},
      {"SR block missing",
       {0x81, 200, 0, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "1 report blocks needs 24 bytes"},
      {"RR without SSRC", {0x80, 201, 0, 0}, "the reporter's SSRC"},
      {"RR blocks missing",
       {0x82, 201, 0, 7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "2 report blocks"},
      {"SDES without end item", {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 2, 'a', 'b'}, "has no end item"},
      {"SDES item past the end", {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 9, 'a', 'b'}, "item of type 1 needs 9 bytes"},
      {"SDES chunk missing", {0x82, 202, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0}, "SDES chunk 1 needs 4 bytes"},
      {"BYE sources missing", {0x82, 203, 0, 1, 0, 0, 0, 1}, "2 sources"},
      {"BYE reason past the end", {0x81, 203, 0, 2, 0, 0, 0, 1, 9, 'a', 'b', 'c'}, "the reason needs 9 bytes"},
      {"NACK without items", {0x81, 205, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}, "generic NACK without items"},
      {"PLI without media SSRC", {0x81, 206, 0, 1, 0, 0, 0, 1}, "the feedback SSRCs"},
      {"FIR without entries", {0x84, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0}, "without entries"},
      {"REMB sources past the end",
       {0x8F, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 2, 0, 0, 1},
       "2 REMB sources needs 8 bytes"},
      {"transport feedback header cut", {0x8F, 205, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1}, "header needs 16 bytes"},
      {"transport feedback chunks missing",
       {0x8F, 205, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 9, 0, 0, 0, 0},
       "the status chunks of 9 packets"},
      {"transport feedback deltas missing",
       {0x8F, 205, 0, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0x40, 0x02, 0, 0},
       "a large receive delta"},
      {"transport feedback reserved run",
       {0x8F, 205, 0, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0x60, 0x02, 0, 0},
       "reserved status"},
      {"transport feedback reserved symbol",
       {0x8F, 205, 0, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0xF0, 0x00, 0, 0},
       "reserved status"},
      {"padding count 0", {0xA1, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0}, "padding of 0 bytes"},
      {"padding past the header", {0xA1, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 9}, "padding of 9 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad packet between two good ones: only it fails.
    auto results = ParseRtcp(cat({kPli, c.bad, kPli}));
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[0]);
    ASSERT_FALSE(results[1]);
    EXPECT_THAT(results[1].error().Text(), HasSubstr("rtcp: packet 1 ("));
    EXPECT_THAT(results[1].error().Text(), HasSubstr(c.error));
    EXPECT_TRUE(results[2]);
  }
}

TEST(Rtcp, TruncatedDatagramsEndTheList) {
  const struct {
    std::string name;
    Bytes datagram;
    std::size_t good;
    std::string error;
  } cases[] = {
      {"empty", {}, 0, "empty datagram"},
      {"three bytes", {0x80, 201, 0}, 0, "3 bytes left, fewer than a 4-byte header"},
      {"length past the end", {0x80, 201, 0, 5, 0, 0, 0, 1}, 0, "a length of 24 bytes runs past the 8 bytes left"},
      {"good packet then a cut one", cat({kPli, Bytes(kPli.begin(), kPli.end() - 1)}), 1,
       "runs past the 11 bytes left"},
      {"good packet then stray bytes", cat({kPli, {0, 0}}), 1, "2 bytes left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto results = ParseRtcp(c.datagram);
    ASSERT_EQ(results.size(), c.good + 1);
    for (std::size_t i = 0; i < c.good; ++i) EXPECT_TRUE(results[i]);
    ASSERT_FALSE(results.back());
    EXPECT_THAT(results.back().error().Text(), HasSubstr(c.error));
  }
}

TEST(Rtcp, BuildersRoundTrip) {
  using S = PacketStatus;
  const std::vector<RtcpPacket> packets = {
      SenderReport{1, 0xE93C7F0080000000, 90000, 5, 6000, {ReportBlock{2, 3, -4, 5, 6, 7, 8}}},
      ReceiverReport{9, {ReportBlock{1, 2, 0x7FFFFF, 4, 5, 6, 7}, ReportBlock{8, 9, -0x800000, 11, 12, 13, 14}}},
      ReceiverReport{9, {}},
      SourceDescription{{SdesChunk{1, {SdesItem{1, "cname"}, SdesItem{2, "a name"}}}, SdesChunk{2, {}},
                         SdesChunk{3, {SdesItem{1, "abc"}}}}},
      Goodbye{{1, 2, 3}, "bye"},
      Goodbye{{}, ""},
      GenericNack{1, 2, {NackItem{100, 0x8001}, NackItem{65535, 0}}},
      TransportFeedback{
          1,
          2,
          65530,
          -5,
          3,
          {S::kSmallDelta, S::kNotReceived, S::kLargeDelta, S::kSmallDelta, S::kSmallDelta, S::kSmallDelta,
           S::kSmallDelta, S::kSmallDelta, S::kSmallDelta, S::kSmallDelta, S::kSmallDelta, S::kNotReceived},
          {0, -32768, 255, 1, 2, 3, 4, 5, 6, 7}},
      TransportFeedback{1, 2, 0, 0, 0, std::vector<S>(9000, S::kNotReceived), {}},
      PictureLossIndication{1, 2},
      FullIntraRequest{1, 0, {FirEntry{5, 1}, FirEntry{6, 255}}},
      Remb{1, 0, 2'500'000, {5, 6}},
      Remb{1, 0, 0, {}},
      OtherRtcp{204, 3, {'a', 'b', 'c', 'd', 1, 2, 3, 4}},
      OtherRtcp{210, 31, {1, 2, 3}},  // not a multiple of 4: written with padding
  };
  auto b = BuildRtcp(packets);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->size() % 4, 0u);
  auto back = parseAll(*b);
  ASSERT_EQ(back.size(), packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_TRUE(back[i] == packets[i]) << "packet " << i;
}

TEST(Rtcp, SenderReportCompoundWithCname) {
  SenderReport sr{0x11223344, 0xE000000080000000, 0x10000, 10, 1000, {}};
  auto b = BuildSenderReport(sr, "abcd");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, cat({kSenderReport, kSdesBytes}));  // the hand-made bytes above
}

TEST(Rtcp, FeedbackBuildersMatchTheWire) {
  EXPECT_EQ(BuildPli(1, 2), kPli);
  EXPECT_EQ(BuildFir(1, 0xCAFE0001, 7), (Bytes{0x84, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0xCA, 0xFE, 0, 1, 7, 0, 0, 0}));
  const std::uint32_t ssrcs[] = {0xCAFE0001};
  auto remb = BuildRemb(1, 2'500'000, ssrcs);
  ASSERT_TRUE(remb);
  EXPECT_EQ(*remb, (Bytes{0x8F, 206, 0,   5,   0, 0,    0,    1,    0,    0,    0, 0,
                          'R',  'E', 'M', 'B', 1, 0x12, 0x62, 0x5A, 0xCA, 0xFE, 0, 1}));
  ReceiverReport rr{7, {}};
  auto rrb = BuildReceiverReport(rr);
  ASSERT_TRUE(rrb);
  EXPECT_EQ(*rrb, (Bytes{0x80, 201, 0, 1, 0, 0, 0, 7}));
}

TEST(Rtcp, RembBitrates) {
  const struct {
    std::uint64_t bitrate;
    std::uint64_t read_back;  // the mantissa keeps 18 bits
  } cases[] = {{0, 0},
               {262143, 262143},
               {262144, 262144},
               {262145, 262144},
               {40'000'000, 40'000'000},
               {40'000'001, 40'000'000},
               {~0ull, 0x3FFFFull << 46}};
  for (const auto& c : cases) {
    auto b = BuildRemb(1, c.bitrate, {});
    ASSERT_TRUE(b);
    auto p = parseAll(*b);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(as<Remb>(p[0]).bitrate, c.read_back) << c.bitrate;
  }
  // A mantissa and exponent past 64 bits read as the largest value.
  const Bytes huge = {0x8F, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 0, 0xFF, 0xFF, 0xFF};
  auto p = parseAll(huge);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(as<Remb>(p[0]).bitrate, ~0ull);
}

TEST(Rtcp, NackPacksLostSequenceNumbers) {
  const struct {
    std::string name;
    std::vector<std::uint16_t> lost;
    std::vector<NackItem> items;
  } cases[] = {
      {"one", {100}, {{100, 0}}},
      {"within sixteen", {100, 101, 103, 116}, {{100, 0x8005}}},
      {"seventeen apart", {100, 117}, {{100, 0}, {117, 0}}},
      {"duplicates", {5, 5, 6}, {{5, 1}}},
      {"across the wrap", {65535, 0, 2}, {{65535, 0x0005}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = BuildNack(1, 2, c.lost);
    ASSERT_TRUE(b);
    auto p = parseAll(*b);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(as<GenericNack>(p[0]).items, c.items);
  }
  EXPECT_FALSE(BuildNack(1, 2, {}));
}

TEST(Rtcp, BuildersRefuseWhatTheFormatCannotCarry) {
  using S = PacketStatus;
  const struct {
    std::string name;
    RtcpPacket packet;
    std::string error;
  } cases[] = {
      {"32 report blocks", ReceiverReport{1, std::vector<ReportBlock>(32)}, "32 report blocks"},
      {"long SDES text", SourceDescription{{SdesChunk{1, {SdesItem{1, std::string(256, 'x')}}}}},
       "256 bytes is over 255"},
      {"SDES type 0", SourceDescription{{SdesChunk{1, {SdesItem{0, "x"}}}}}, "type 0"},
      {"long BYE reason", Goodbye{{1}, std::string(256, 'x')}, "over 255"},
      {"empty NACK", GenericNack{1, 2, {}}, "without items"},
      {"empty FIR", FullIntraRequest{1, 0, {}}, "without entries"},
      {"REMB for 256 sources", Remb{1, 0, 5, std::vector<std::uint32_t>(256)}, "256 sources"},
      {"feedback missing a delta", TransportFeedback{1, 2, 0, 0, 0, {S::kSmallDelta}, {}}, "fewer deltas"},
      {"feedback extra delta", TransportFeedback{1, 2, 0, 0, 0, {S::kNotReceived}, {1}}, "more deltas"},
      {"small delta out of range", TransportFeedback{1, 2, 0, 0, 0, {S::kSmallDelta}, {256}}, "delta 256"},
      {"large delta out of range", TransportFeedback{1, 2, 0, 0, 0, {S::kLargeDelta}, {40000}}, "delta 40000"},
      {"reference time", TransportFeedback{1, 2, 0, 0x800000, 0, {}, {}}, "not 24-bit"},
      {"count over 31", OtherRtcp{204, 32, {}}, "count field 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> out = {1, 2, 3, 4};
    auto ok = AppendRtcp(out, c.packet);
    ASSERT_FALSE(ok);
    EXPECT_THAT(ok.error().Text(), HasSubstr(c.error));
    EXPECT_EQ(out, (Bytes{1, 2, 3, 4}));  // nothing half-written
  }
}

TEST(Rtcp, NtpTime) {
  using namespace std::chrono;
  const struct {
    std::string name;
    base::SysTime t;
    std::uint64_t ntp;
  } cases[] = {
      {"Unix epoch", base::SysTime{}, 2'208'988'800ull << 32},
      {"half a second", base::SysTime{milliseconds(1500)}, (2'208'988'801ull << 32) | 0x80000000u},
      {"one nanosecond", base::SysTime{nanoseconds(1)}, (2'208'988'800ull << 32) | 4},
      {"last nanosecond of a second", base::SysTime{nanoseconds(999'999'999)}, (2'208'988'800ull << 32) | 4294967291u},
      {"2024", base::SysTime{seconds(1'704'067'200)}, 0xE93C7F00ull << 32},
      {"before 1970", base::SysTime{nanoseconds(-1)}, (2'208'988'799ull << 32) | 4294967291u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NTPTime(c.t), c.ntp) << c.name;
  }
  EXPECT_EQ(CompactNTP(0x1122334455667788), 0x33445566u);
}

TEST(Rtcp, RoundTripFromAReceptionReport) {
  using namespace std::chrono_literals;
  const base::SysTime t{std::chrono::seconds(1609459200) + 500ms};
  const std::uint32_t compact = CompactNTP(NTPTime(t));
  EXPECT_FALSE(ReportRoundTrip(t, 0, 0));              // no sender report seen yet
  EXPECT_FALSE(ReportRoundTrip(t, compact + 100, 0));  // from the future
  EXPECT_EQ(ReportRoundTrip(t, compact - 65536, 0), 1s);
  EXPECT_EQ(ReportRoundTrip(t, compact - 65536, 32768), 500ms);  // half of it spent at the viewer
  EXPECT_EQ(ReportRoundTrip(t, compact - 65536, 65536), 0s);
  EXPECT_FALSE(ReportRoundTrip(t, compact - 65536, 65537));
  EXPECT_EQ(ReportRoundTrip(t, compact - 1, 0), 15258ns);  // 10^9 / 65536, rounded down
}

}  // namespace
}  // namespace fernlight::webrtc
