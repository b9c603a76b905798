#include "internal/webrtc/rtp/send_stages.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/base/fake_clock.h"

namespace fernlight::webrtc {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kTwccId = 3;
constexpr std::uint32_t kVideo = 0x1111;
constexpr std::uint32_t kSound = 0x2222;
constexpr std::uint32_t kPlain = 0x3333;  // a source without transport-wide numbers

double micros(base::Duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

class SendStagesTest : public ::testing::Test {
 protected:
  SendStagesTest() {
    stages_.AddSource(kVideo, kTwccId);
    stages_.AddSource(kSound, kTwccId);
    stages_.AddSource(kPlain, 0);
  }

  // A packet as the connection makes it: the header goes through the stages,
  // then header and payload are written.
  Bytes send(std::uint32_t ssrc, std::uint16_t seq, std::size_t payload = 1000) {
    RtpHeader h;
    h.payload_type = 102;
    h.ssrc = ssrc;
    h.sequence_number = seq;
    const Bytes body(payload, 0x55);
    stages_.OnOutgoingRtp(h, body, clock_.Monotonic());
    return *BuildRtp(h, body);
  }

  void receive(std::initializer_list<RtcpPacket> packets) {
    stages_.OnIncomingRtcp(std::vector<RtcpPacket>(packets), clock_.Monotonic());
  }

  std::vector<Bytes> resends() {
    std::vector<Bytes> out;
    while (auto p = stages_.PollResend()) out.push_back(std::move(*p));
    return out;
  }

  static std::optional<std::uint16_t> twcc(const Bytes& p) { return ParseRtp(p)->TransportSequence(kTwccId); }

  base::FakeClock clock_;
  const WallAnchor anchor_{clock_.Monotonic(), clock_.Now().utc};
  SendStages stages_{{}, anchor_};
};

TEST_F(SendStagesTest, NumbersEveryPacketAndResendsOnNackUnderANewNumber) {
  const Bytes v0 = send(kVideo, 500);
  const Bytes s0 = send(kSound, 7, 80);
  const Bytes v1 = send(kVideo, 501);
  const Bytes p0 = send(kPlain, 9);
  EXPECT_EQ(twcc(v0), 0);
  EXPECT_EQ(twcc(s0), 1);
  EXPECT_EQ(twcc(v1), 2);
  EXPECT_EQ(twcc(p0), std::nullopt);
  clock_.Advance(40ms);
  receive({GenericNack{9, kVideo, {NackItem{500, 1}}}, GenericNack{9, kPlain, {NackItem{9, 0}}}});
  const std::vector<Bytes> again = resends();
  ASSERT_EQ(again.size(), 3u);
  // The packets as they went, but for their new transport-wide numbers.
  EXPECT_EQ(ParseRtp(again[0])->sequence_number, 500);
  EXPECT_EQ(twcc(again[0]), 3);
  EXPECT_EQ(twcc(again[1]), 4);
  ASSERT_EQ(again[0].size(), v0.size());
  std::size_t differ = 0;
  for (std::size_t k = 0; k < v0.size(); ++k) differ += again[0][k] != v0[k];
  EXPECT_EQ(differ, 1u);  // the low byte of the number, 0 then 3
  EXPECT_EQ(again[2], p0);
  EXPECT_EQ(stages_.Stats().resends.resent, 3u);
  EXPECT_EQ(stages_.Stats().figures.nacks, 2u);
  EXPECT_FALSE(stages_.PollResend());
  // The next new packet takes the number after the resends'.
  EXPECT_EQ(twcc(send(kVideo, 502)), 5);
}

TEST_F(SendStagesTest, FeedbackDrivesTheEstimateAndRembCapsIt) {
  EXPECT_EQ(stages_.Stats().estimate, 0);  // nothing known yet
  receive({Remb{9, 0, 2'500'000, {kVideo}}});
  EXPECT_EQ(stages_.Stats().estimate, 2'500'000);
  // Two seconds of video, all of it lost: the estimator has to hear of it.
  std::uint16_t seq = 0;
  for (std::uint16_t round = 0; round < 2; ++round) {
    TransportFeedback f{9,  kVideo, static_cast<std::uint16_t>(round * 100), 0, static_cast<std::uint8_t>(round),
                        {}, {}};
    for (int i = 0; i < 100; ++i) {
      send(kVideo, seq++);
      clock_.Advance(10ms);
      f.statuses.push_back(PacketStatus::kNotReceived);
    }
    receive({f});
  }
  const std::int64_t target = stages_.Estimator().TargetBitrate();
  EXPECT_LT(target, 2'500'000);
  EXPECT_EQ(stages_.Stats().estimate, target);
  EXPECT_EQ(stages_.Stats().figures.transport_feedback, 2u);
}

TEST_F(SendStagesTest, RoundTripFromReportsPacesResends) {
  RtpSender video({.ssrc = kVideo, .payload_type = 102});
  video.OnSent(0, 1000, clock_.Monotonic());
  send(kVideo, 500);
  // The sender report as the connection makes it, on the same anchor.
  SenderReports reports("c");
  reports.AddSender(&video);
  const auto sr = std::get<SenderReport>(
      *ParseRtcp(reports.OnTimeout(clock_.Monotonic(), anchor_.At(clock_.Monotonic())).at(0)).at(0));
  clock_.Advance(300ms);
  receive({ReceiverReport{9, {ReportBlock{kVideo, 64, 3, 0, 0, CompactNTP(sr.ntp_time), 0}}}});
  EXPECT_NEAR(micros(stages_.Stats().figures.rtt), 300'000, 100);
  EXPECT_EQ(stages_.Stats().figures.loss, 0.25);
  EXPECT_EQ(stages_.Stats().figures.cumulative_lost, 3);
  // A packet resent is not resent again within the 300 ms round trip.
  receive({GenericNack{9, kVideo, {NackItem{500, 0}}}});
  EXPECT_EQ(resends().size(), 1u);
  clock_.Advance(299ms);
  receive({GenericNack{9, kVideo, {NackItem{500, 0}}}});
  EXPECT_TRUE(resends().empty());
  clock_.Advance(1ms);
  receive({GenericNack{9, kVideo, {NackItem{500, 0}}}});
  EXPECT_EQ(resends().size(), 1u);
}

TEST_F(SendStagesTest, CountsKeyFrameRequests) {
  receive({PictureLossIndication{9, kVideo}});
  receive({FullIntraRequest{9, 0, {FirEntry{kVideo, 1}}}});
  receive({ReceiverReport{9, {}}});
  EXPECT_EQ(stages_.Stats().figures.key_frame_requests, 2u);
}

TEST(SendStages, RoundTripsRunOnTheAnchoredClock) {
  base::FakeClock clock;
  // As if the wall clock had been set an hour on since the anchor was read: the
  // stages never read it again, and neither do the sender reports.
  const WallAnchor anchor{clock.Monotonic(), clock.Now().utc - 1h};
  SendStages stages({}, anchor);
  clock.Advance(10s);
  const std::uint64_t ntp = NTPTime(anchor.At(clock.Monotonic()));
  EXPECT_EQ(ntp, NTPTime(clock.Now().utc - 1h));
  clock.Advance(100ms);
  const std::vector<RtcpPacket> rr = {ReceiverReport{9, {ReportBlock{kVideo, 0, 0, 0, 0, CompactNTP(ntp), 0}}}};
  stages.OnIncomingRtcp(rr, clock.Monotonic());
  EXPECT_NEAR(micros(stages.Stats().figures.rtt), 100'000, 100);
}

}  // namespace
}  // namespace fernlight::webrtc
