#include "internal/webrtc/send_stages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "internal/base/fake_clock.h"
#include "internal/webrtc/rtp_packet.h"

namespace fernlight::webrtc {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;

constexpr std::uint8_t kTwccId = 3;

class SendStagesTest : public ::testing::Test {
 protected:
  SendStagesTest() {
    stages_.AddTrack(&video_, kTwccId);
    stages_.AddTrack(&sound_, kTwccId);
  }

  // A packet as the connection writes it: the transport-wide element is there
  // with 0 in it, the stages fill it in.
  Bytes send(RtpSender& sender, std::size_t payload = 1000) {
    RtpHeader h = sender.NextHeader(0, false);
    EXPECT_TRUE(h.extensions.SetTransportSequence(kTwccId, 0));
    Bytes p = *BuildRtp(h, Bytes(payload, 0x55));
    sender.OnSent(0, payload, clock_.Monotonic());
    stages_.OnOutgoingRtp(p, clock_.Monotonic());
    return p;
  }

  RtcpActions receive(std::initializer_list<RtcpPacket> packets) {
    return stages_.OnIncomingRtcp(std::vector<RtcpPacket>(packets), clock_.Monotonic());
  }

  static std::uint16_t twcc(const Bytes& p) { return *ParseRtp(p)->TransportSequence(kTwccId); }
  static std::uint16_t seq(const Bytes& p) { return ParseRtp(p)->sequence_number; }

  base::FakeClock clock_;
  RtpSender video_{{.ssrc = 0x1111, .payload_type = 102, .first_sequence = 500}};
  RtpSender sound_{{.ssrc = 0x2222, .payload_type = 111, .clock_rate = kOpusClockRate}};
  SendStages stages_{{.cname = "c"}, WallAnchor{clock_.Monotonic(), clock_.Now().utc}};
};

TEST_F(SendStagesTest, NumbersEveryPacketAndResendsOnNackUnderANewNumber) {
  const Bytes v0 = send(video_);
  const Bytes s0 = send(sound_, 80);
  const Bytes v1 = send(video_);
  EXPECT_EQ(twcc(v0), 0);
  EXPECT_EQ(twcc(s0), 1);
  EXPECT_EQ(twcc(v1), 2);
  clock_.Advance(40ms);
  RtcpActions a = receive({GenericNack{9, 0x1111, {NackItem{500, 1}}}});
  ASSERT_EQ(a.resend.size(), 2u);
  EXPECT_EQ(a.resend[0], v0);
  EXPECT_FALSE(a.key_frame);
  // Going out again it gets the next number; the history keeps the first copy.
  Bytes again = a.resend[0];
  stages_.OnOutgoingRtp(again, clock_.Monotonic());
  EXPECT_EQ(seq(again), 500);
  EXPECT_EQ(twcc(again), 3);
  EXPECT_EQ(stages_.Stats().resends.resent, 2u);
  EXPECT_EQ(stages_.Stats().figures.nacks, 1u);
}

TEST_F(SendStagesTest, FeedbackDrivesTheEstimateAndRembCapsIt) {
  EXPECT_EQ(stages_.Stats().estimate, 0);  // nothing known yet
  receive({Remb{9, 0, 2'500'000, {0x1111}}});
  EXPECT_EQ(stages_.Stats().estimate, 2'500'000);
  // Half a second of video at about 1.6 Mbit/s, all of it lost: the estimator
  // has to hear of it.
  TransportFeedback f{9, 0x1111, 0, 0, 0, {}, {}};
  for (int i = 0; i < 100; ++i) {
    send(video_);
    clock_.Advance(5ms);
    f.statuses.push_back(PacketStatus::kNotReceived);
  }
  receive({f});
  clock_.Advance(1s);
  TransportFeedback g{9, 0x1111, 100, 0, 1, {}, {}};
  for (int i = 0; i < 100; ++i) {
    send(video_);
    g.statuses.push_back(PacketStatus::kNotReceived);
  }
  receive({g});
  const std::int64_t target = stages_.Estimator().TargetBitrate();
  EXPECT_LT(target, 2'500'000);
  EXPECT_EQ(stages_.Stats().estimate, target);
  EXPECT_EQ(stages_.Stats().figures.transport_feedback, 2u);
}

TEST_F(SendStagesTest, SenderReportsGiveTheRoundTripThatPacesResends) {
  send(video_);
  EXPECT_EQ(stages_.NextDeadline(), std::nullopt);
  auto out = stages_.OnTimeout(clock_.Monotonic());
  ASSERT_EQ(out.size(), 1u);  // the sound track has not sent
  const auto sr = std::get<SenderReport>(*ParseRtcp(out[0]).at(0));
  EXPECT_EQ(sr.ntp_time, NTPTime(clock_.Now().utc));
  EXPECT_EQ(stages_.NextDeadline(), clock_.Monotonic() + 1s);
  clock_.Advance(300ms);
  receive({ReceiverReport{9, {ReportBlock{0x1111, 0, 0, 0, 0, CompactNTP(sr.ntp_time), 0}}}});
  const auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(stages_.Stats().figures.rtt);
  EXPECT_NEAR(static_cast<double>(rtt.count()), 300'000, 100);
  EXPECT_EQ(stages_.Stats().figures.loss, 0);
  EXPECT_TRUE(stages_.OnTimeout(clock_.Monotonic()).empty());  // not due yet
  // A packet resent is not resent again within the 300 ms round trip.
  EXPECT_EQ(receive({GenericNack{9, 0x1111, {NackItem{500, 0}}}}).resend.size(), 1u);
  clock_.Advance(200ms);
  EXPECT_TRUE(receive({GenericNack{9, 0x1111, {NackItem{500, 0}}}}).resend.empty());
  clock_.Advance(100ms);
  EXPECT_EQ(receive({GenericNack{9, 0x1111, {NackItem{500, 0}}}}).resend.size(), 1u);
}

TEST(SendStages, ReportsAndRoundTripsRunOnTheAnchoredClock) {
  base::FakeClock clock;
  RtpSender video({.ssrc = 0x1111, .payload_type = 102});
  // As if the wall clock had been set an hour on since the anchor was read: the
  // stages never read it again.
  const WallAnchor anchor{clock.Monotonic(), clock.Now().utc - 1h};
  SendStages stages({.cname = "c"}, anchor);
  stages.AddTrack(&video, 0);
  video.OnSent(0, 100, clock.Monotonic());
  clock.Advance(10s);
  auto out = stages.OnTimeout(clock.Monotonic());
  ASSERT_EQ(out.size(), 1u);
  const auto sr = std::get<SenderReport>(*ParseRtcp(out[0]).at(0));
  EXPECT_EQ(sr.ntp_time, NTPTime(clock.Now().utc - 1h));
  clock.Advance(100ms);
  const std::vector<RtcpPacket> rr = {ReceiverReport{9, {ReportBlock{0x1111, 0, 0, 0, 0, CompactNTP(sr.ntp_time), 0}}}};
  stages.OnIncomingRtcp(rr, clock.Monotonic());
  const auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(stages.Stats().figures.rtt);
  EXPECT_NEAR(static_cast<double>(rtt.count()), 100'000, 100);
}

TEST_F(SendStagesTest, PictureLossAsksForAKeyFrame) {
  EXPECT_TRUE(receive({PictureLossIndication{9, 0x1111}}).key_frame);
  EXPECT_TRUE(receive({FullIntraRequest{9, 0, {FirEntry{0x1111, 1}}}}).key_frame);
  EXPECT_FALSE(receive({ReceiverReport{9, {}}}).key_frame);
  EXPECT_EQ(stages_.Stats().figures.key_frame_requests, 2u);
}

}  // namespace
}  // namespace fernlight::webrtc
