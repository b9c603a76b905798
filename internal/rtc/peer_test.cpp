#include "internal/rtc/peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "internal/webrtc/sdp_test_offers.h"

namespace fernlight::rtc {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Everything a peer sends and tells, in order.
struct recorder {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Envelope> sent;
  std::vector<std::string> closed;

  std::vector<Envelope> envelopes() {
    std::lock_guard lock(mu);
    return sent;
  }
  // Waits (within a safety limit for a broken test) until n envelopes were sent.
  bool waitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 20s, [&] { return sent.size() >= n; });
  }
  std::vector<std::string> reasons() {
    std::lock_guard lock(mu);
    return closed;
  }
};

PeerConfig config(recorder& r, std::string codec = "h264") {
  PeerConfig c;
  c.Participant = "viewer-1";
  c.Codec = std::move(codec);
  c.Send = [&r](const Envelope& e) {
    std::lock_guard lock(r.mu);
    r.sent.push_back(e);
    r.changed.notify_all();
    return base::Error();
  };
  c.OnClosed = [&r](std::string_view why) {
    std::lock_guard lock(r.mu);
    r.closed.emplace_back(why);
  };
  c.HostAddresses = std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("127.0.0.1")};
  return c;
}

std::shared_ptr<Peer> made(PeerConfig c) {
  auto p = Peer::NewPeer(std::move(c));
  EXPECT_TRUE(p.has_value()) << p.error().Text();
  return p ? *p : nullptr;
}

std::string sectionOf(const std::string& sdp, std::string_view media) {
  auto at = sdp.find("m=" + std::string(media));
  if (at == std::string::npos) return "";
  auto end = sdp.find("\nm=", at + 1);
  return sdp.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(PeerAnswer, AnswerFirstThenCandidatesInGatheringOrder) {
  recorder r;
  auto p = made(config(r));
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->HandleOffer(webrtc::testoffers::kChromium));
  // The one host candidate comes after the answer, never before it.
  ASSERT_TRUE(r.waitFor(2));
  auto sent = r.envelopes();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0].Kind, "answer");
  EXPECT_THAT(sent[0].SDP, HasSubstr("a=setup:active"));
  const std::string video = sectionOf(sent[0].SDP, "video");
  EXPECT_THAT(video, HasSubstr("a=sendonly"));
  EXPECT_THAT(video, HasSubstr("a=msid:vor-screen screen"));
  EXPECT_EQ(sectionOf(sent[0].SDP, "audio").find("a=sendonly"), std::string::npos);  // sound was not asked for
  EXPECT_FALSE(p->HasAudio());
  EXPECT_EQ(sent[1].Kind, "candidate");
  ASSERT_TRUE(sent[1].Candidate);
  EXPECT_THAT(sent[1].Candidate->Candidate, HasSubstr("127.0.0.1"));
  EXPECT_EQ(sent[1].Candidate->SDPMid, "0");
  EXPECT_EQ(sent[1].Candidate->SDPMLineIndex, 0);
  p->Close();
}

TEST(PeerAnswer, SoundWhenAskedAndOffered) {
  recorder r;
  PeerConfig c = config(r);
  c.Audio = true;
  auto p = made(std::move(c));
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->HandleOffer(webrtc::testoffers::kChromium));
  EXPECT_TRUE(p->HasAudio());
  EXPECT_THAT(sectionOf(r.envelopes()[0].SDP, "audio"), HasSubstr("a=msid:vor-sound sound"));

  // The aiortc offer has no sound section: no track, and nothing to say about it.
  recorder r2;
  PeerConfig c2 = config(r2);
  c2.Audio = true;
  auto base = std::make_shared<base::MemoryLogWriter>();
  c2.Log = base::Logger::Text(base);
  auto q = made(std::move(c2));
  ASSERT_TRUE(q);
  ASSERT_FALSE(q->HandleOffer(webrtc::testoffers::kAiortc));
  EXPECT_FALSE(q->HasAudio());
  for (const auto& rec : base->Records()) EXPECT_EQ(rec.find("no place for sound"), std::string::npos) << rec;
}

TEST(PeerAnswer, JpegViewerGetsNoVideo) {
  recorder r;
  auto p = made(config(r, "jpeg"));
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->HandleOffer(webrtc::testoffers::kChromium));
  EXPECT_EQ(sectionOf(r.envelopes()[0].SDP, "video").find("a=sendonly"), std::string::npos);
  std::uint8_t au[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
  EXPECT_EQ(p->WriteSample(au, 33ms).Text(), "no video track on this peer");
  EXPECT_EQ(p->WriteAudio(au, 20ms).Text(), "no sound track on this peer");
  EXPECT_EQ(p->SendText("x").Text(), "control channel not open");
  EXPECT_EQ(p->SendBinary(au).Text(), "control channel not open");
  p->RequestKeyframe();
  EXPECT_FALSE(p->WantsKeyframe());  // pictures cannot reach the viewer yet: the request waits
}

TEST(PeerAnswer, RefusedOffer) {
  recorder r;
  auto p = made(config(r));
  ASSERT_TRUE(p);
  base::Error err = p->HandleOffer("v=0\nthis is no offer\n");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("offer refused: "));
  EXPECT_TRUE(r.envelopes().empty());
}

TEST(PeerClose, ByeOnceAndTheReasons) {
  recorder r;
  auto p = made(config(r));
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->HandleOffer(webrtc::testoffers::kChromium));
  p->Close();
  p->Close();
  auto sent = r.envelopes();
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const Envelope& e) { return e.Kind == "bye"; }), 1);
  EXPECT_EQ(r.reasons(), std::vector<std::string>{"closed"});

  recorder q;
  auto quiet = made(config(q));
  ASSERT_TRUE(quiet);
  ASSERT_FALSE(quiet->HandleOffer(webrtc::testoffers::kChromium));
  quiet->CloseQuietly();
  quiet->Close();  // already finished: no bye now either
  for (const Envelope& e : q.envelopes()) EXPECT_NE(e.Kind, "bye");
  EXPECT_EQ(q.reasons(), std::vector<std::string>{"replaced"});
}

TEST(PeerRTP, TimestampsFollowTheClockAndAlwaysIncrease) {
  EXPECT_EQ(nextVideoTimestamp(1000, 1s, std::nullopt), 91000u);
  EXPECT_EQ(nextVideoTimestamp(1000, 0s, std::nullopt), 1000u);
  EXPECT_EQ(nextVideoTimestamp(1000, 5us, 1000), 1001u);  // the same 90 kHz tick
  EXPECT_EQ(nextVideoTimestamp(1000, 1s, 95000), 95001u);
  EXPECT_EQ(nextVideoTimestamp(0xFFFFFFF0u, 1ms, std::nullopt), 0xFFFFFFF0u + 90);  // wraps at 2^32
  EXPECT_EQ(nextVideoTimestamp(0xFFFFFFF0u, 1ms, 0xFFFFFFF0u + 90), 0xFFFFFFF0u + 91);
}

TEST(PeerLink, RoundTripAndNTP) {
  // 2021-01-01T00:00:00.5Z: seconds since 1900 above, half of 2^32 below.
  const base::SysTime t = std::chrono::sys_days(std::chrono::year(2021) / 1 / 1) + 500ms;
  EXPECT_EQ(NTPTime(t), (std::uint64_t(1609459200 + 2208988800LL) << 32) | 0x80000000u);
  const std::uint32_t compact = std::uint32_t(NTPTime(t) >> 16);
  EXPECT_FALSE(RoundTrip(t, 0, 0));                        // no sender report seen yet
  EXPECT_FALSE(RoundTrip(t, compact + 100, 0));            // from the future
  EXPECT_EQ(RoundTrip(t, compact - 65536, 0), 1s);          // one second ago, no delay
  EXPECT_EQ(RoundTrip(t, compact - 65536, 32768), 500ms);  // half of it spent at the viewer
}

TEST(PeerLink, BeforeAnyReport) {
  recorder r;
  auto p = made(config(r));
  ASSERT_TRUE(p);
  LinkReport l = p->Link();
  EXPECT_EQ(l.Loss, -1);
  EXPECT_EQ(l.RTT, 0s);
  EXPECT_EQ(l.Estimate, 0);
  EXPECT_FALSE(l.Relay);
}

}  // namespace
}  // namespace fernlight::rtc
