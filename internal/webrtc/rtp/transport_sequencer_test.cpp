#include "internal/webrtc/rtp/transport_sequencer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "internal/base/fake_clock.h"
#include "internal/webrtc/rtp/rtcp.h"
#include "internal/webrtc/rtp/rtp_packet.h"

namespace fernlight::webrtc {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;

constexpr std::uint32_t kVideo = 0x1111;
constexpr std::uint32_t kSound = 0x2222;
constexpr std::uint8_t kVideoId = 3;
constexpr std::uint8_t kSoundId = 5;

// A packet with a transport-wide element of value 0 under id (none when id is 0)
// and a mid element beside it.
Bytes packet(std::uint32_t ssrc, std::uint8_t id, std::size_t payload = 100) {
  RtpHeader h;
  h.payload_type = 102;
  h.ssrc = ssrc;
  if (id) {
    EXPECT_TRUE(h.extensions.SetTransportSequence(id, 0));
  }
  EXPECT_TRUE(h.extensions.SetMid(9, "0"));
  auto b = BuildRtp(h, Bytes(payload, 0xAB));
  EXPECT_TRUE(b);
  return *b;
}

std::optional<std::uint16_t> stamped(const Bytes& p, std::uint8_t id) { return ParseRtp(p)->TransportSequence(id); }

// Feedback as the viewer sends it about the given wire sequence numbers (received
// 1 ms apart, or lost), read back through the wire format.
std::vector<PacketArrival> feedback(FeedbackReader& reader, std::uint16_t base, std::vector<bool> received) {
  TransportFeedback f{1, 2, base, 100, 0, {}, {}};
  for (bool r : received) {
    f.statuses.push_back(r ? PacketStatus::kSmallDelta : PacketStatus::kNotReceived);
    if (r) f.deltas.push_back(4);
  }
  const RtcpPacket packets[] = {f};
  auto wire = BuildRtcp(packets);
  EXPECT_TRUE(wire);
  return reader.Arrivals(std::get<TransportFeedback>(*ParseRtcp(*wire).at(0)));
}

TEST(TransportSequencer, VideoAndSoundShareOneCounter) {
  base::FakeClock clock;
  TransportSequencer s;
  s.AddSource(kVideo, kVideoId);
  s.AddSource(kSound, kSoundId);
  std::vector<std::uint16_t> seen;
  for (auto [ssrc, id] : {std::pair{kVideo, kVideoId}, {kSound, kSoundId}, {kVideo, kVideoId}, {kSound, kSoundId}}) {
    Bytes p = packet(ssrc, id);
    const Bytes before = p;
    ASSERT_TRUE(s.OnOutgoingRtp(p, clock.Monotonic()));
    seen.push_back(*stamped(p, id));
    EXPECT_EQ(ParseRtp(p)->Mid(9), "0");
    EXPECT_EQ(p.size(), before.size());
    clock.Advance(1ms);
  }
  EXPECT_THAT(seen, ElementsAre(0, 1, 2, 3));
  EXPECT_EQ(s.NextSequence(), 4);
}

TEST(TransportSequencer, PacketsItCannotNumberAreLeftAlone) {
  base::FakeClock clock;
  TransportSequencer s;
  s.AddSource(kVideo, kVideoId);
  struct Case {
    const char* name;
    Bytes packet;
  } cases[] = {
      {"another source", packet(0x3333, kVideoId)},
      {"no transport-wide element", packet(kVideo, 0)},
      {"the element under another id", packet(kVideo, kSoundId)},
      {"not RTP", Bytes{1, 2, 3}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes before = c.packet;
    EXPECT_FALSE(s.OnOutgoingRtp(c.packet, clock.Monotonic()));
    EXPECT_EQ(c.packet, before);
  }
  EXPECT_EQ(s.NextSequence(), 0);
  EXPECT_EQ(s.Records(), 0u);
}

TEST(TransportSequencer, NumbersAHeaderBeforeItIsWritten) {
  base::FakeClock clock;
  const base::MonoTime t0 = clock.Monotonic();
  TransportSequencer s({.first_sequence = 7, .overhead = 10});
  s.AddSource(kVideo, kVideoId);
  RtpHeader h;
  h.ssrc = kVideo;
  ASSERT_TRUE(h.extensions.SetMid(9, "0"));
  ASSERT_TRUE(s.OnOutgoingRtp(h, 500, t0));  // the element is added
  EXPECT_EQ(h.extensions.TransportSequence(kVideoId), 7);
  EXPECT_EQ(h.extensions.Mid(9), "0");
  ASSERT_TRUE(s.OnOutgoingRtp(h, 500, t0));  // and then replaced
  EXPECT_EQ(h.extensions.TransportSequence(kVideoId), 8);
  RtpHeader other;
  other.ssrc = kSound;
  EXPECT_FALSE(s.OnOutgoingRtp(other, 500, t0));
  EXPECT_TRUE(other.extensions.empty());
  FeedbackReader reader;
  auto results = s.Results(feedback(reader, 7, {true}));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].size, h.Size() + 500 + 10);
  EXPECT_EQ(results[0].sent, t0);
}

TEST(TransportSequencer, ARetransmissionGoesOutUnderANewNumber) {
  base::FakeClock clock;
  TransportSequencer s({.first_sequence = 41});
  s.AddSource(kVideo, kVideoId);
  Bytes p = packet(kVideo, kVideoId);
  ASSERT_TRUE(s.OnOutgoingRtp(p, clock.Monotonic()));
  EXPECT_EQ(stamped(p, kVideoId), 41);
  ASSERT_TRUE(s.OnOutgoingRtp(p, clock.Monotonic()));
  EXPECT_EQ(stamped(p, kVideoId), 42);
}

TEST(TransportSequencer, JoinsFeedbackWithSendTimesAndSizesAcrossTheWrap) {
  base::FakeClock clock;
  const base::MonoTime t0 = clock.Monotonic();
  TransportSequencer s({.first_sequence = 65534, .overhead = 10});
  s.AddSource(kVideo, kVideoId);
  s.AddSource(kSound, kSoundId);
  for (int i = 0; i < 4; ++i) {
    Bytes p = i % 2 ? packet(kSound, kSoundId, 50) : packet(kVideo, kVideoId, 1000);
    ASSERT_TRUE(s.OnOutgoingRtp(p, clock.Monotonic()));
    clock.Advance(2ms);
  }
  FeedbackReader reader;
  auto results = s.Results(feedback(reader, 65534, {true, false, true, true}));
  ASSERT_EQ(results.size(), 4u);
  const std::size_t video = packet(kVideo, kVideoId, 1000).size() + 10;
  const std::size_t sound = packet(kSound, kSoundId, 50).size() + 10;
  EXPECT_EQ(results[0].sequence, 65534);
  EXPECT_EQ(results[3].sequence, 65537);
  EXPECT_EQ(results[2].sent, t0 + 4ms);
  EXPECT_EQ(results[0].size, video);
  EXPECT_EQ(results[1].size, sound);
  EXPECT_FALSE(results[1].arrival);
  ASSERT_TRUE(results[3].arrival);
  EXPECT_EQ(*results[3].arrival - *results[2].arrival, 1ms);
  // A reader that first saw the number after the wrap reads the same packets.
  FeedbackReader late;
  auto again = s.Results(feedback(late, 0, {true, true}));
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].sequence, 65536);
  EXPECT_EQ(again[0].sent, t0 + 4ms);
  // Numbers not yet used are unknown.
  EXPECT_TRUE(s.Results(feedback(late, 2, {true})).empty());
}

TEST(TransportSequencer, RecordsAreKeptForASpanOfTime) {
  base::FakeClock clock;
  TransportSequencer s({.keep = 1s});
  s.AddSource(kVideo, kVideoId);
  for (int i = 0; i < 3; ++i) {
    Bytes p = packet(kVideo, kVideoId);
    ASSERT_TRUE(s.OnOutgoingRtp(p, clock.Monotonic()));
    clock.Advance(600ms);
  }
  EXPECT_EQ(s.Records(), 2u);  // the first was sent 1.2 s before the last
  FeedbackReader reader;
  auto results = s.Results(feedback(reader, 0, {true, true, true}));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].sequence, 1);
}

}  // namespace
}  // namespace fernlight::webrtc
