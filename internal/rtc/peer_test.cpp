#include "internal/rtc/peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "internal/base/chan.h"
#include "internal/base/fake_clock.h"
#include "internal/base/select.h"
#include "internal/webrtc/core/fake_offerer.h"
#include "internal/webrtc/rtp/rtcp.h"
#include "internal/webrtc/sdp/sdp_test_offers.h"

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
  c.HostAddresses = std::vector<std::string>{"127.0.0.1"};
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

TEST(PeerClose, OnClosedMayCloseThePeerAgain) {
  // As the hub's callback may, through what it calls: Close holds no lock of
  // the peer's across OnClosed, wherever the connection runs it.
  recorder r;
  PeerConfig c = config(r);
  std::shared_ptr<Peer> p;
  std::atomic<int> calls{0};
  c.OnClosed = [&](std::string_view) {
    ++calls;
    p->CloseQuietly();
    p->Close();
  };
  p = made(std::move(c));
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->HandleOffer(webrtc::testoffers::kChromium));
  p->Close();
  EXPECT_EQ(calls, 1);
  auto sent = r.envelopes();
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const Envelope& e) { return e.Kind == "bye"; }), 1);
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
  EXPECT_EQ(RoundTrip(t, compact - 65536, 0), 1s);         // one second ago, no delay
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

// Waits for the latch within a safety limit for a broken test.
bool waitFor(const base::Latch& l, base::Duration limit = 20s) {
  base::Timer t(base::RealClock(), limit);
  return base::Select({base::LatchCase(l), base::TimerCase(t)}) == 0;
}

// A peer answering the in-process viewer end: the answer and the candidates go
// to it as signalling would carry them. The offerer outlives the peer.
struct linked {
  std::unique_ptr<webrtc::testing::FakeOfferer> offerer;
  std::shared_ptr<Peer> peer;
  // The texts that came through OnData, for sync.
  std::shared_ptr<base::Chan<std::string>> texts = std::make_shared<base::Chan<std::string>>(64);
  int syncs = 0;

  // A text from the viewer after what the test had it send before: once it has
  // come through OnData, the peer has handled all of that, since it all went on
  // one socket to the one network thread, and its handlers run in order on the
  // one event thread. False when it never came (a broken test).
  bool sync() {
    const std::string mark = "sync " + std::to_string(++syncs);
    offerer->SendText(mark);
    base::Timer limit(base::RealClock(), 20s);
    for (;;) {
      std::optional<std::string> got;
      if (base::Select({base::RecvCase(*texts, got), base::TimerCase(limit)}) == 1 || !got) return false;
      if (*got == mark) return true;
    }
  }

  explicit linked(PeerConfig c) {
    auto o = webrtc::testing::FakeOfferer::Create();
    EXPECT_TRUE(o.has_value()) << o.error().Text();
    if (!o) return;
    offerer = std::move(*o);
    webrtc::testing::FakeOfferer* off = offerer.get();
    c.Participant = "viewer-1";
    c.Codec = "h264";
    c.HostAddresses = std::vector<std::string>{"127.0.0.1"};
    c.Send = [off](const Envelope& e) {
      if (e.Kind == "answer") return off->SetAnswer(e.SDP);
      if (e.Kind == "candidate" && e.Candidate) off->AddCandidate(e.Candidate->Candidate);
      return base::Error();
    };
    c.OnData = [texts = texts, onData = std::move(c.OnData)](std::span<const std::uint8_t> data, bool isText) {
      if (isText) (void)texts->TrySend(std::string(data.begin(), data.end()));
      if (onData) onData(data, isText);
    };
    peer = made(std::move(c));
    if (peer) {
      EXPECT_FALSE(peer->HandleOffer(offerer->Offer()));
    }
  }
};

// The owner lets go of the peer inside one of the peer's own callbacks, all of
// which run on the connection's event thread: the link report, a message from
// the viewer and the connection's end. The peer finishes there and nothing touches
// it afterwards (the sanitizer's part); the callback goes on with its own state.
TEST(PeerRelease, FromItsOwnCallback) {
  enum class where { kLink, kData, kClosed };
  for (where w : {where::kLink, where::kData, where::kClosed}) {
    SCOPED_TRACE(int(w));
    auto clock = std::make_shared<base::FakeClock>();
    auto owner = std::make_shared<std::shared_ptr<Peer>>();
    std::weak_ptr<std::shared_ptr<Peer>> weakOwner = owner;  // the callbacks must not keep the peer
    base::Latch released;
    std::atomic<int> afterwards{0};
    auto release = [weakOwner, &released, &afterwards] {
      if (released.IsSet()) return;
      if (auto o = weakOwner.lock()) o->reset();
      afterwards.fetch_add(1);
      released.Set();
    };
    PeerConfig c;
    c.Clock = clock;
    c.OnLink = [release, w](const LinkReport&) {
      if (w == where::kLink) release();
    };
    c.OnData = [release, w](std::span<const std::uint8_t>, bool) {
      if (w == where::kData) release();
    };
    c.OnClosed = [release, w](std::string_view) {
      if (w == where::kClosed) release();
    };
    linked l(std::move(c));
    ASSERT_TRUE(l.peer);
    *owner = std::move(l.peer);
    ASSERT_TRUE(l.offerer->WaitChannelOpen()) << l.offerer->Failure();
    switch (w) {
      case where::kLink:
        ASSERT_TRUE(l.sync());
        ASSERT_TRUE((*owner)->Connected());
        ASSERT_TRUE(clock->BlockUntilPending(1));
        clock->Advance(1s);
        break;
      case where::kData: l.offerer->SendText("hello"); break;
      case where::kClosed: l.offerer->CloseDtls(); break;
    }
    ASSERT_TRUE(waitFor(released));
    EXPECT_EQ(afterwards.load(), 1);
  }
}

// A link callback that throws ends the link reports with an error in the log;
// the peer itself goes on and closes as usual.
TEST(PeerLink, ThrowingCallbackIsLoggedAndThePeerGoesOn) {
  auto clock = std::make_shared<base::FakeClock>();
  auto out = std::make_shared<base::MemoryLogWriter>();
  std::atomic<int> calls{0};
  base::Latch called;
  PeerConfig c;
  c.Clock = clock;
  c.Log = base::Logger::Text(out);
  c.OnLink = [&calls, &called](const LinkReport&) {
    calls.fetch_add(1);
    called.Set();
    throw std::runtime_error("link report refused");
  };
  linked l(std::move(c));
  ASSERT_TRUE(l.peer);
  ASSERT_TRUE(l.offerer->WaitChannelOpen()) << l.offerer->Failure();
  ASSERT_TRUE(clock->BlockUntilPending(1));
  clock->Advance(1s);
  ASSERT_TRUE(waitFor(called));
  ASSERT_TRUE(l.sync());  // the event thread is past the throw and has logged it
  EXPECT_EQ(clock->Pending(), 0u) << "the reports ended";
  l.peer->Close();
  l.peer.reset();
  EXPECT_EQ(calls.load(), 1);
  int errors = 0;
  for (const std::string& r : out->Records()) {
    if (r.find("level=ERROR") != std::string::npos && r.find("link report refused") != std::string::npos) ++errors;
  }
  EXPECT_EQ(errors, 1);
}

// The link report is the connection's own reading of the viewer's RTCP (here a
// REMB alone, so the estimate is the viewer's), and each report is logged at
// Debug with the connection's failure counts.
TEST(PeerLink, ReportsTheConnectionsFiguresAndLogsItsCounters) {
  auto clock = std::make_shared<base::FakeClock>();
  auto out = std::make_shared<base::MemoryLogWriter>();
  std::mutex mu;
  std::vector<LinkReport> reports;
  base::Latch called;
  PeerConfig c;
  c.Clock = clock;
  c.Log = base::Logger::Text(out, {.min = base::Level::Debug});
  c.OnLink = [&](const LinkReport& r) {
    std::lock_guard lock(mu);
    reports.push_back(r);
    called.Set();
  };
  linked l(std::move(c));
  ASSERT_TRUE(l.peer);
  ASSERT_TRUE(l.offerer->WaitChannelOpen()) << l.offerer->Failure();
  base::Result<std::vector<std::uint8_t>> remb = webrtc::BuildRemb(0x99, 2'500'000, std::vector<std::uint32_t>{1});
  ASSERT_TRUE(remb);
  l.offerer->SendRtcp(*remb);
  ASSERT_TRUE(l.sync());
  EXPECT_EQ(l.peer->Link().Estimate, 2'500'000);
  ASSERT_TRUE(clock->BlockUntilPending(1));
  clock->Advance(1s);
  ASSERT_TRUE(waitFor(called));
  l.peer->Close();
  l.peer.reset();
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Estimate, 2'500'000);
    EXPECT_EQ(reports[0].Loss, -1);
  }
  int logged = 0;
  for (const std::string& r : out->Records()) {
    if (r.find("msg=\"peer link\"") == std::string::npos) continue;
    ++logged;
    EXPECT_THAT(r, HasSubstr("level=DEBUG"));
    EXPECT_THAT(r, HasSubstr("participant=viewer-1"));
    EXPECT_THAT(r, HasSubstr("estimate=2500000"));
    EXPECT_THAT(r, HasSubstr("send_errors=0"));
    EXPECT_THAT(r, HasSubstr("srtp_failures=0"));
    EXPECT_THAT(r, HasSubstr("undecryptable_rtcp=0"));
  }
  EXPECT_EQ(logged, 1);
}

// A picture-loss indication or a full intra request from the viewer is one
// pending key-frame request, taken once (as one for a loss, which the viewer
// link spaces out: see viewer_link_test).
TEST(PeerKeyframe, ViewersPliOrFirIsARequest) {
  for (bool fir : {false, true}) {
    SCOPED_TRACE(fir ? "FIR" : "PLI");
    linked l(PeerConfig{});
    ASSERT_TRUE(l.peer);
    ASSERT_TRUE(l.offerer->WaitChannelOpen()) << l.offerer->Failure();
    ASSERT_TRUE(l.sync());
    ASSERT_TRUE(l.peer->Connected());
    EXPECT_FALSE(l.peer->NeedsKeyframe());
    l.offerer->SendRtcp(fir ? webrtc::BuildFir(0x99, 1, 1) : webrtc::BuildPli(0x99, 1));
    ASSERT_TRUE(l.sync());
    EXPECT_TRUE(l.peer->NeedsKeyframe());
    EXPECT_FALSE(l.peer->NeedsKeyframe());
    l.peer->Close();
  }
}

}  // namespace
}  // namespace fernlight::rtc
