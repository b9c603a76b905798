#include "internal/webrtc/rtp/link_reports.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/base/fake_clock.h"

namespace fernlight::webrtc {
namespace {

using namespace std::chrono_literals;

double micros(base::Duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

std::vector<RtcpPacket> read(const std::vector<std::uint8_t>& wire) {
  std::vector<RtcpPacket> out;
  for (auto& r : ParseRtcp(wire)) {
    EXPECT_TRUE(r) << r.error().Text();
    if (r) out.push_back(*r);
  }
  return out;
}

SortedFeedback sorted(std::initializer_list<RtcpPacket> packets) {
  auto wire = BuildRtcp(std::vector<RtcpPacket>(packets));
  EXPECT_TRUE(wire) << wire.error().Text();
  return SortFeedback(read(*wire));
}

TEST(SenderReports, OnceASecondForEachTrackThatHasSent) {
  base::FakeClock clock;
  RtpSender video({.ssrc = 0x1111, .payload_type = 102});
  RtpSender sound({.ssrc = 0x2222, .payload_type = 111, .clock_rate = kOpusClockRate});
  SenderReports reports("cname-1");
  reports.AddSender(&video);
  reports.AddSender(&sound);
  EXPECT_EQ(reports.NextDeadline(), std::nullopt);
  // Nothing sent yet: no reports, but the next round is a second away.
  EXPECT_TRUE(reports.OnTimeout(clock.Monotonic(), clock.Now().utc).empty());
  EXPECT_EQ(reports.NextDeadline(), clock.Monotonic() + 1s);
  video.OnSent(9000, 1000, clock.Monotonic());
  clock.Advance(999ms);
  EXPECT_TRUE(reports.OnTimeout(clock.Monotonic(), clock.Now().utc).empty());
  clock.Advance(1ms);
  auto out = reports.OnTimeout(clock.Monotonic(), clock.Now().utc);
  ASSERT_EQ(out.size(), 1u);
  auto packets = read(out[0]);
  ASSERT_EQ(packets.size(), 2u);
  const auto& sr = std::get<SenderReport>(packets[0]);
  EXPECT_EQ(sr.ssrc, 0x1111u);
  EXPECT_EQ(sr.ntp_time, NTPTime(clock.Now().utc));
  EXPECT_EQ(sr.rtp_timestamp, 9000u + 90000u);
  EXPECT_EQ(sr.packet_count, 1u);
  EXPECT_EQ(sr.octet_count, 1000u);
  EXPECT_EQ(std::get<SourceDescription>(packets[1]).chunks.at(0).items.at(0).text, "cname-1");
  EXPECT_EQ(reports.NextDeadline(), clock.Monotonic() + 1s);
}

TEST(LinkMonitor, RoundTripFromOurSenderReportOnTheSameClock) {
  base::FakeClock clock;
  RtpSender video({.ssrc = 0x1111, .payload_type = 102});
  video.OnSent(0, 100, clock.Monotonic());
  SenderReports reports("c");
  reports.AddSender(&video);
  auto out = reports.OnTimeout(clock.Monotonic(), clock.Now().utc);
  ASSERT_EQ(out.size(), 1u);
  const auto sr = std::get<SenderReport>(read(out[0]).at(0));
  // The viewer gets it 30 ms later, answers 20 ms after that, and the answer
  // takes 30 ms back.
  clock.Advance(80ms);
  LinkMonitor link;
  const ReportBlock block{0x1111, 64, 12, 500, 0, CompactNTP(sr.ntp_time), 20 * 65536 / 1000};
  link.OnRtcp(sorted({ReceiverReport{0x9, {block}}}), clock.Now().utc);
  EXPECT_NEAR(micros(link.Figures().rtt), 60'000, 50);
  EXPECT_EQ(link.Figures().loss, 0.25);
  EXPECT_EQ(link.Figures().cumulative_lost, 12);
}

TEST(LinkMonitor, LatestReportCountsAndAReportWithoutLsrKeepsTheRoundTrip) {
  const base::SysTime now{std::chrono::seconds(1'700'000'000)};
  const std::uint32_t compact = CompactNTP(NTPTime(now));
  LinkMonitor link;
  EXPECT_EQ(link.Figures(), LinkFigures{});
  EXPECT_EQ(link.Figures().loss, -1);
  link.OnRtcp(sorted({ReceiverReport{9, {ReportBlock{1, 128, 3, 0, 0, compact - 6554, 0}}}}), now);
  EXPECT_EQ(link.Figures().loss, 0.5);
  const base::Duration rtt = link.Figures().rtt;
  EXPECT_NEAR(micros(rtt), 100'000, 100);
  // Two blocks in one sender report: the last one read wins; its LSR of 0 leaves
  // the round trip as it was but still sets the loss.
  link.OnRtcp(sorted({SenderReport{
                  9, 0, 0, 0, 0, {ReportBlock{1, 26, 4, 0, 0, compact, 0}, ReportBlock{2, 0, -1, 0, 0, 0, 0}}}}),
              now);
  EXPECT_EQ(link.Figures().loss, 0);
  EXPECT_EQ(link.Figures().cumulative_lost, -1);
  EXPECT_EQ(link.Figures().rtt, 0s);  // the first block's, taken just now
  link.OnRtcp(sorted({ReceiverReport{9, {ReportBlock{1, 64, 5, 0, 0, 0, 0}}}}), now);
  EXPECT_EQ(link.Figures().loss, 0.25);
  EXPECT_EQ(link.Figures().rtt, 0s);
  EXPECT_EQ(link.Figures().reports, 4u);
  EXPECT_TRUE(link.Figures().reported);
}

TEST(LinkMonitor, CountsFeedbackAndKeepsTheLatestRemb) {
  LinkMonitor link;
  const base::SysTime now{};
  link.OnRtcp(sorted({TransportFeedback{1, 2, 0, 0, 0, {PacketStatus::kSmallDelta}, {1}},
                      TransportFeedback{1, 2, 1, 0, 1, {PacketStatus::kNotReceived}, {}}, PictureLossIndication{1, 2},
                      FullIntraRequest{1, 0, {FirEntry{2, 1}}}, GenericNack{1, 2, {NackItem{5, 0}}},
                      Remb{1, 0, 2'500'000, {2}}}),
              now);
  link.OnRtcp(sorted({Remb{1, 0, 1'800'000, {2}}}), now);
  const LinkFigures& f = link.Figures();
  EXPECT_EQ(f.transport_feedback, 2u);
  EXPECT_EQ(f.key_frame_requests, 1u);  // one datagram asked
  EXPECT_EQ(f.nacks, 1u);
  EXPECT_EQ(f.remb, 1'800'000);
  EXPECT_FALSE(f.reported);
  EXPECT_EQ(f.loss, -1);
}

TEST(LinkEstimate, EstimatorOnceFeedbackCameLoweredToRemb) {
  struct Case {
    const char* name;
    std::uint64_t feedback;
    std::optional<std::int64_t> target;
    std::int64_t remb;
    std::int64_t want;
  } cases[] = {
      {"nothing known", 0, std::nullopt, 0, 0},
      {"an estimator without feedback", 0, 3'000'000, 0, 0},
      {"feedback and an estimator", 5, 3'000'000, 0, 3'000'000},
      {"a lower REMB", 5, 3'000'000, 2'500'000, 2'500'000},
      {"a higher REMB", 5, 3'000'000, 3'500'000, 3'000'000},
      {"REMB only", 0, std::nullopt, 2'500'000, 2'500'000},
      {"REMB and an estimator without feedback", 0, 3'000'000, 3'500'000, 3'500'000},
  };
  for (const Case& c : cases) {
    LinkFigures f;
    f.transport_feedback = c.feedback;
    f.remb = c.remb;
    EXPECT_EQ(LinkEstimate(f, c.target), c.want) << c.name;
  }
}

}  // namespace
}  // namespace fernlight::webrtc
