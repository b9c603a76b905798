#include "internal/webrtc/rtp/rtp_sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace fernlight::webrtc {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const base::MonoTime kStart{std::chrono::seconds(1000)};

TEST(RtpSender, HeadersCarryTheTrackAndWrapTheSequence) {
  RtpSender s({.ssrc = 0xABCDEF01, .payload_type = 102, .first_sequence = 65534});
  const RtpHeader a = s.NextHeader(10, false);
  const RtpHeader b = s.NextHeader(10, true);
  const RtpHeader c = s.NextHeader(20, false);
  EXPECT_EQ(a.ssrc, 0xABCDEF01u);
  EXPECT_EQ(a.payload_type, 102);
  EXPECT_EQ(a.sequence_number, 65534);
  EXPECT_EQ(b.sequence_number, 65535);
  EXPECT_EQ(c.sequence_number, 0);
  EXPECT_TRUE(b.marker);
  EXPECT_EQ(c.timestamp, 20u);
  EXPECT_EQ(s.NextSequence(), 1);
}

TEST(RtpSender, WriteCountsOnlyWrittenPackets) {
  RtpSender s({.ssrc = 7, .payload_type = 111, .clock_rate = kOpusClockRate, .first_sequence = 9});
  RtpExtensions ext;
  ASSERT_TRUE(ext.SetTransportSequence(3, 42));
  Bytes out(1500);
  auto n = s.Write(960, true, Bytes(100, 1), ext, out, kStart);
  ASSERT_TRUE(n) << n.error().Text();
  auto p = ParseRtp(std::span(out).first(*n));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->sequence_number, 9);
  EXPECT_EQ(p->ssrc, 7u);
  EXPECT_EQ(p->payload_type, 111);
  EXPECT_EQ(p->timestamp, 960u);
  EXPECT_TRUE(p->marker);
  EXPECT_EQ(p->TransportSequence(3), 42);
  EXPECT_EQ(p->payload.size(), 100u);

  Bytes tiny(20);
  EXPECT_FALSE(s.Write(1920, false, Bytes(100, 1), ext, tiny, kStart));
  EXPECT_EQ(s.NextSequence(), 10);  // the failed packet used no number
  EXPECT_EQ(s.PacketCount(), 1u);
  EXPECT_EQ(s.OctetCount(), 100u);  // payload bytes only
}

TEST(RtpSender, SenderReportExtrapolatesTheTimestamp) {
  RtpSender s({.ssrc = 5, .payload_type = 102});
  const base::SysTime wall{std::chrono::seconds(1'704'067'200)};
  EXPECT_EQ(s.Report(wall, kStart), std::nullopt);  // nothing sent yet
  s.OnSent(1000, 1200, kStart);
  s.OnSent(1000, 800, kStart + 1ms);
  s.OnSent(4000, 500, kStart + 30ms);

  const struct {
    std::string name;
    base::Duration since_last;
    std::uint32_t rtp;
  } cases[] = {
      {"at the last send", 0ms, 4000},
      {"100 ms later", 100ms, 4000 + 9000},
      {"a tick's fraction", 10us, 4000},
      {"an hour later", std::chrono::hours(1), 4000 + 324'000'000},
  };
  for (const auto& c : cases) {
    auto sr = s.Report(wall, kStart + 30ms + c.since_last);
    ASSERT_TRUE(sr) << c.name;
    EXPECT_EQ(sr->ssrc, 5u);
    EXPECT_EQ(sr->rtp_timestamp, c.rtp) << c.name;
    EXPECT_EQ(sr->packet_count, 3u);
    EXPECT_EQ(sr->octet_count, 2500u);
    EXPECT_EQ(sr->ntp_time, NTPTime(wall));
  }
}

TEST(RtpSender, SenderReportTimestampWraps) {
  RtpSender s({.ssrc = 5, .payload_type = 102});
  s.OnSent(0xFFFFFF00, 10, kStart);
  auto sr = s.Report(base::SysTime{}, kStart + 1s);
  ASSERT_TRUE(sr);
  EXPECT_EQ(sr->rtp_timestamp, 90000u - 0x100u);
}

TEST(RtpSender, SampleTimestampsAdvanceByTheDuration) {
  RtpSender opus({.ssrc = 1, .payload_type = 111, .clock_rate = kOpusClockRate, .first_timestamp = 0xFFFFFC40});
  EXPECT_EQ(opus.NextSampleTimestamp(20ms), 0xFFFFFC40u);
  EXPECT_EQ(opus.NextSampleTimestamp(20ms), 0u);  // 960 later, across the wrap
  EXPECT_EQ(opus.NextSampleTimestamp(2500us), 960u);
  EXPECT_EQ(opus.NextSampleTimestamp(60ms), 1080u);
  EXPECT_EQ(opus.NextSampleTimestamp(0ms), 3960u);
  EXPECT_EQ(opus.NextSampleTimestamp(-5ms), 3960u);  // a negative duration does not go back
  EXPECT_EQ(opus.NextSampleTimestamp(20ms), 3960u);
  EXPECT_EQ(opus.NextSampleTimestamp(20ms), 4920u);

  // Fractions of a tick carry over: at 1 kHz, 1.5 ms steps give 1, then 2 ticks.
  RtpSender slow({.clock_rate = 1000});
  std::vector<std::uint32_t> got;
  for (int i = 0; i < 5; ++i) got.push_back(slow.NextSampleTimestamp(1500us));
  EXPECT_THAT(got, ::testing::ElementsAre(0u, 1u, 3u, 4u, 6u));
}

}  // namespace
}  // namespace fernlight::webrtc
