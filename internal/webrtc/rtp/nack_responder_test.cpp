#include "internal/webrtc/rtp/nack_responder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "internal/base/fake_clock.h"
#include "internal/webrtc/rtp/rtp_packet.h"

namespace fernlight::webrtc {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;

constexpr std::uint32_t kVideo = 0x1111;
constexpr std::uint32_t kSound = 0x2222;

Bytes packet(std::uint32_t ssrc, std::uint16_t seq, std::size_t payload = 988) {
  RtpHeader h;
  h.payload_type = 102;
  h.sequence_number = seq;
  h.timestamp = seq * 3000u;
  h.ssrc = ssrc;
  Bytes body(payload, static_cast<std::uint8_t>(seq));
  auto b = BuildRtp(h, body);
  EXPECT_TRUE(b);
  return *b;  // 12 + 988: 1,000 bytes by default
}

Bytes kept(const SendHistory::Entry* e) { return e ? Bytes(e->packet.begin(), e->packet.end()) : Bytes(); }

std::vector<std::uint16_t> sequences(const std::vector<Bytes>& packets) {
  std::vector<std::uint16_t> out;
  for (const Bytes& p : packets) out.push_back(ParseRtp(p)->sequence_number);
  return out;
}

GenericNack nackFor(std::uint32_t ssrc, std::initializer_list<std::uint16_t> lost) {
  auto wire = BuildNack(9, ssrc, std::vector<std::uint16_t>(lost));
  EXPECT_TRUE(wire);
  auto read = ParseRtcp(*wire);
  return std::get<GenericNack>(*read.at(0));
}

TEST(SendHistory, KeepsPacketsForASpanOfTimeNotACount) {
  base::FakeClock clock;
  SendHistory h(1s);
  // A key frame's burst: 600 packets at once are all kept.
  for (std::uint16_t s = 0; s < 600; ++s) h.Put(packet(kVideo, s), clock.Monotonic());
  EXPECT_EQ(h.Size(), 600u);
  EXPECT_EQ(h.Bytes(), 600'000u);
  // Then one packet every 100 ms.
  for (std::uint16_t s = 600; s < 620; ++s) {
    clock.Advance(100ms);
    h.Put(packet(kVideo, s), clock.Monotonic());
  }
  EXPECT_EQ(h.Find(kVideo, 0), nullptr);
  EXPECT_EQ(h.Find(kVideo, 608), nullptr);  // sent 1.1 s before the last
  ASSERT_NE(h.Find(kVideo, 609), nullptr);  // exactly 1 s before: still kept
  EXPECT_EQ(kept(h.Find(kVideo, 609)), packet(kVideo, 609));
  EXPECT_EQ(h.Size(), 11u);
}

TEST(SendHistory, FindsAcrossTheWrapAndGapsAndPerSource) {
  base::FakeClock clock;
  SendHistory h(1s);
  for (std::uint16_t s : {65533, 65534, 65535, 0, 3, 4}) h.Put(packet(kVideo, s), clock.Monotonic());
  h.Put(packet(kSound, 65535, 100), clock.Monotonic());
  for (std::uint16_t s : {65533, 65534, 65535, 0, 3, 4}) {
    ASSERT_NE(h.Find(kVideo, s), nullptr) << s;
    EXPECT_EQ(h.Find(kVideo, s)->sequence, s);
  }
  EXPECT_EQ(h.Find(kVideo, 1), nullptr);
  EXPECT_EQ(h.Find(kVideo, 5), nullptr);
  EXPECT_EQ(h.Find(kVideo, 65532), nullptr);
  EXPECT_EQ(h.Find(kSound, 65535)->packet.size(), 112u);
  EXPECT_EQ(h.Find(kSound, 0), nullptr);
  EXPECT_EQ(h.Find(0x3333, 0), nullptr);
}

TEST(SendHistory, APacketGoingOutAgainIsNotKeptTwice) {
  base::FakeClock clock;
  SendHistory h(1s);
  for (std::uint16_t s = 10; s < 13; ++s) h.Put(packet(kVideo, s), clock.Monotonic());
  h.Put(packet(kVideo, 11), clock.Monotonic());
  h.Put(packet(kVideo, 12), clock.Monotonic());
  h.Put(Bytes{1, 2, 3}, clock.Monotonic());  // not RTP
  EXPECT_EQ(h.Size(), 3u);
}

// Expired packets leave their buffers to the next ones: rounds of packets of
// every size, each round outliving the one before it by half the span, wrap the
// history round, grow it with its oldest packet mid-way and shrink it again,
// while each packet kept reads back as it went, and none of an expired round does.
TEST(SendHistory, ABufferUsedAgainHoldsOnlyItsNewPacket) {
  base::FakeClock clock;
  SendHistory h(1s);
  const auto size = [](std::uint16_t s) { return std::size_t(1 + (s * 397) % 1200); };
  const auto sent = [&](std::uint16_t s) {
    RtpHeader hd;
    hd.payload_type = 102;
    hd.sequence_number = s;
    hd.timestamp = s * 3000u;
    hd.ssrc = kVideo;
    if (s % 3 == 0) {
      EXPECT_TRUE(hd.extensions.SetTransportSequence(3, s));
    }
    if (s % 5 == 0) hd.padding = 4;
    return std::pair(hd, Bytes(size(s), static_cast<std::uint8_t>(s * 7)));
  };
  std::uint16_t next = 65000;  // the sequence numbers wrap too
  std::uint16_t previous = next;
  for (std::size_t round : {50, 70, 10, 300, 20, 3, 200, 5, 1}) {
    const std::uint16_t first = next;
    for (std::size_t i = 0; i < round; ++i, ++next) {
      auto [hd, payload] = sent(next);
      if (next % 2) {
        h.Put(hd, payload, clock.Monotonic());
      } else {
        h.Put(*BuildRtp(hd, payload), clock.Monotonic());
      }
    }
    for (std::uint16_t s = previous; s != next; ++s) {
      SendHistory::Entry* e = h.Find(kVideo, s);
      ASSERT_NE(e, nullptr) << s;
      auto [hd, payload] = sent(s);
      EXPECT_EQ(kept(e), *BuildRtp(hd, payload)) << s;
    }
    EXPECT_EQ(h.Find(kVideo, std::uint16_t(previous - 1)), nullptr);
    EXPECT_EQ(h.Size(), std::uint16_t(next - previous));
    previous = first;
    clock.Advance(600ms);  // the round before this one expires with the next put
  }
}

// Above its byte limit a source keeps its newest packets, as many as fit: the
// storage wraps round many times and each packet kept, and each one a NACK asks
// for, reads back byte for byte as it went.
TEST(SendHistory, AtItsByteLimitTheNewestPacketsAreKeptWhole) {
  base::FakeClock clock;
  constexpr std::size_t kLimit = 20'000;
  NackResponderConfig config;
  config.keep_bytes = kLimit;
  config.budget_bytes = 1 << 30;
  NackResponder r(config);
  const auto sent = [](std::uint16_t s) { return packet(kVideo, s, 1 + (s * 397u) % 1300); };
  for (std::uint16_t s = 0; s < 2000; ++s) {
    r.OnOutgoingRtp(sent(s), clock.Monotonic());
    // Kept at least: the newest run that fits the limit less what the end of the
    // storage may leave unused as it wraps (below two packets).
    std::size_t bytes = 0;
    std::uint16_t oldest = s;
    for (std::uint16_t k = s;; --k) {
      if (bytes + sent(k).size() > kLimit - 2 * 1312) break;
      bytes += sent(k).size();
      oldest = k;
      if (k == 0) break;
    }
    ASSERT_LE(r.History().Bytes(), kLimit) << s;
    if (s % 97 == 0) {
      for (std::uint16_t k = oldest; k <= s; ++k) {
        std::vector<Bytes> again = r.OnNack(nackFor(kVideo, {k}), clock.Monotonic());
        ASSERT_EQ(again.size(), 1u) << s << " " << k;
        EXPECT_EQ(again[0], sent(k)) << s << " " << k;
      }
      clock.Advance(1ms);  // past nothing: the span is a second
    }
  }
  EXPECT_EQ(r.OnNack(nackFor(kVideo, {0}), clock.Monotonic()).size(), 0u);
}

TEST(NackResponder, ResendsTheNamedPacketsAsTheyWere) {
  base::FakeClock clock;
  NackResponder r;
  for (std::uint16_t s = 100; s < 120; ++s) r.OnOutgoingRtp(packet(kVideo, s), clock.Monotonic());
  clock.Advance(30ms);
  auto out = r.OnNack(nackFor(kVideo, {101, 103, 117, 130}), clock.Monotonic());
  EXPECT_THAT(sequences(out), ElementsAre(101, 103, 117));
  EXPECT_EQ(out[0], packet(kVideo, 101));
  EXPECT_EQ(r.Counts(), (NackCounts{.nacks = 1, .requested = 4, .resent = 3, .missing = 1}));
  // A NACK for the other source, or for a source we do not send, finds nothing.
  EXPECT_TRUE(r.OnNack(nackFor(kSound, {101}), clock.Monotonic()).empty());
}

TEST(NackResponder, KeepsAHeaderAndPayloadAsTheyWillBeWritten) {
  base::FakeClock clock;
  NackResponder r;
  RtpHeader h;
  h.payload_type = 102;
  h.sequence_number = 40;
  h.ssrc = kVideo;
  ASSERT_TRUE(h.extensions.SetTransportSequence(3, 77));
  const Bytes payload(300, 9);
  r.OnOutgoingRtp(h, payload, clock.Monotonic());
  auto out = r.OnNack(nackFor(kVideo, {40}), clock.Monotonic());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], *BuildRtp(h, payload));
}

TEST(NackResponder, NotResentAgainWithinARoundTrip) {
  base::FakeClock clock;
  NackResponder r;
  r.OnRoundTrip(80ms);
  for (std::uint16_t s = 0; s < 5; ++s) r.OnOutgoingRtp(packet(kVideo, s), clock.Monotonic());
  EXPECT_EQ(r.OnNack(nackFor(kVideo, {2}), clock.Monotonic()).size(), 1u);
  clock.Advance(79ms);
  EXPECT_TRUE(r.OnNack(nackFor(kVideo, {2}), clock.Monotonic()).empty());
  EXPECT_EQ(r.Counts().too_soon, 1u);
  clock.Advance(1ms);
  EXPECT_EQ(r.OnNack(nackFor(kVideo, {2}), clock.Monotonic()).size(), 1u);
  // The same packet named twice in one NACK goes once.
  clock.Advance(100ms);
  EXPECT_EQ(r.OnNack(nackFor(kVideo, {3, 4}), clock.Monotonic()).size(), 2u);
}

TEST(NackResponder, ResendingStaysWithinTheBudget) {
  base::FakeClock clock;
  NackResponder r({.keep = 5s, .budget_window = 1s, .budget_bytes = 3'500});
  for (std::uint16_t s = 0; s < 20; ++s) r.OnOutgoingRtp(packet(kVideo, s), clock.Monotonic());
  EXPECT_THAT(sequences(r.OnNack(nackFor(kVideo, {0, 1, 2, 3, 4}), clock.Monotonic())), ElementsAre(0, 1, 2));
  EXPECT_EQ(r.Counts().over_budget, 2u);
  clock.Advance(999ms);
  EXPECT_TRUE(r.OnNack(nackFor(kVideo, {5}), clock.Monotonic()).empty());
  clock.Advance(1ms);  // the first resends leave the window
  EXPECT_THAT(sequences(r.OnNack(nackFor(kVideo, {3, 4, 5, 6}), clock.Monotonic())), ElementsAre(3, 4, 5));
  r.SetBudget(100'000);
  EXPECT_THAT(sequences(r.OnNack(nackFor(kVideo, {6, 7}), clock.Monotonic())), ElementsAre(6, 7));
}

TEST(NackResponder, PacketsOlderThanTheHistoryAreMissing) {
  base::FakeClock clock;
  NackResponder r({.keep = 500ms});
  r.OnOutgoingRtp(packet(kVideo, 1), clock.Monotonic());
  clock.Advance(600ms);
  r.OnOutgoingRtp(packet(kVideo, 2), clock.Monotonic());
  EXPECT_THAT(sequences(r.OnNack(nackFor(kVideo, {1, 2}), clock.Monotonic())), ElementsAre(2));
  EXPECT_EQ(r.Counts().missing, 1u);
}

}  // namespace
}  // namespace fernlight::webrtc
