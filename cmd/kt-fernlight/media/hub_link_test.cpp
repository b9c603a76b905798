// The H.264 road on a slow link, on the test's clock: the hub and its Streamer
// with an encoder whose pictures are as large as the rate it was given, and a
// viewer behind a bottleneck that drains a fixed rate and drops what finds its
// queue full. The viewer's end reports what arrived as transport-wide feedback
// does, to the connection's own bandwidth estimator, and its link report each
// second goes to the hub as a peer's does; its picture-loss requests go as a
// peer's PLI does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "cmd/kt-fernlight/media/hub.h"
#include "internal/base/fake_clock.h"
#include "internal/contract/json.h"
#include "internal/rtc/fake_bottleneck.h"
#include "internal/screen/stream/fake_capture.h"
#include "internal/webrtc/rtp/bandwidth_estimator.h"

namespace fernlight::app {
namespace {

using namespace std::chrono_literals;

// What the screen shows: nothing new, a small change (typing), or dense text
// that moves.
enum class scene { still, light, moving };

// What the encoders were asked and made, shared by every encoder of a run.
struct encoderLog {
  scene now = scene::still;
  struct rate {
    base::MonoTime at;
    std::int64_t bps;
  };
  std::vector<rate> rates;
  struct picture {
    base::MonoTime at;
    std::size_t bytes;
    bool key;
  };
  std::vector<picture> pictures;
  std::shared_ptr<base::Clock> clock;
  // A key picture's bytes whatever the rate, as a real encoder's of dense text
  // are; 0: 0.4 s of the rate.
  std::size_t keyBytes = 0;
};

// An encoder made for 30 pictures a second whose pictures take their share of
// the rate it was set to, as a rate control does on a screen of dense moving
// text; a key picture as much as 0.4 s of the rate, a small change little, an
// unchanged picture almost nothing.
class rateEncoder final : public screen::H264Capabilities {
 public:
  rateEncoder(std::shared_ptr<encoderLog> log, std::int64_t bps) : log_(std::move(log)), bps_(bps) {}
  void Close() override {}
  std::string Codec() const override { return "h264"; }
  base::Result<screen::EncodeOutput> Encode(const screen::Frame&, bool key) override {
    const std::size_t share = static_cast<std::size_t>(bps_ / 30 / 8);
    if (key) return made(keyBytes(), true);
    switch (log_->now) {
      case scene::moving: return made(share, false);
      case scene::light: return made(std::min<std::size_t>(share, 1500), false);
      case scene::still: break;
    }
    return made(100, false);
  }
  base::Result<screen::EncodeOutput> EncodeLast() override {
    return made(static_cast<std::size_t>(bps_ / 30 / 8), false);
  }
  base::Result<screen::EncodeOutput> EncodeLastKey() override { return made(keyBytes(), true); }
  base::Result<std::vector<screen::EncodeOutput>> TakeLate() override { return std::vector<screen::EncodeOutput>{}; }
  bool Hardware() const override { return false; }
  std::string Name() const override { return "rig H.264"; }
  std::string SetAsideKey() const override { return Name(); }
  void TunePreset(const screen::Profile&) override {}
  bool SetBitrate(std::int64_t bps) override {
    bps_ = bps;
    log_->rates.push_back({log_->clock->Monotonic(), bps});
    return true;
  }

 private:
  std::size_t keyBytes() const {
    return log_->keyBytes > 0 ? log_->keyBytes : static_cast<std::size_t>(bps_ * 4 / 10 / 8);
  }
  screen::EncodeOutput made(std::size_t bytes, bool key) {
    log_->pictures.push_back({log_->clock->Monotonic(), bytes, key});
    std::vector<std::uint8_t> data(std::max<std::size_t>(bytes, 8), 0);
    data[3] = 1;
    data[4] = key ? 0x65 : 0x41;
    return screen::EncodeOutput{std::move(data), key};
  }
  std::shared_ptr<encoderLog> log_;
  std::int64_t bps_;
};

class ratePlatform final : public mediaPlatform {
 public:
  explicit ratePlatform(std::shared_ptr<encoderLog> log) : log_(std::move(log)) {}
  void LockCaptureThread() override {}
  base::Result<std::unique_ptr<screen::Encoder>> NewEncoder(int, int, int) override {
    return std::unique_ptr<screen::Encoder>(std::make_unique<rateEncoder>(log_, 4'000'000));
  }
  bool OffersVideoEncoder() const override { return true; }
  base::Result<std::unique_ptr<screen::Encoder>> NewVideoEncoder(const screen::EncoderRequest& r) override {
    return std::unique_ptr<screen::Encoder>(std::make_unique<rateEncoder>(log_, r.Bitrate));
  }
  std::shared_ptr<input::Injector> NewInjector() override { return nullptr; }
  base::Result<std::unique_ptr<screen::Source>> NewSource() override { return std::make_unique<screen::FakeSource>(); }

 private:
  std::shared_ptr<encoderLog> log_;
};

// An H.264 viewer behind the bottleneck. Its packets are the access units cut
// into RTP payloads of 1,200 bytes with the headers SRTP, UDP and IP add; what
// became of each is known to the sender one way later than it arrived (or would
// have), in feedback every 50 ms, as a browser's transport-wide feedback tells.
class rtpViewer final : public viewerLink {
 public:
  static constexpr std::size_t kPayload = 1200;
  static constexpr std::size_t kOverhead = 12 + 8 + 10 + 28;

  rtpViewer(viewerConfig c, std::shared_ptr<base::FakeClock> clock, rtc::testing::FakeBottleneck& link)
      : viewerLink(c.Clock), cfg(std::move(c)), clock_(std::move(clock)), link_(link) {}

  base::Error AddCandidate(const rtc::Candidate&) override { return {}; }
  void Close() override {}
  void CloseQuietly() override {}
  base::Error HandleOffer(std::string_view) override { return {}; }
  std::string Participant() const override { return cfg.Participant; }
  void RequestKeyframe() override { keyReq_ = true; }
  bool WantsKeyframe() override { return std::exchange(keyReq_, false); }
  std::string Codec() const override { return cfg.Codec; }
  base::Error ChannelSend(std::span<const std::uint8_t> d, bool isText) override {
    if (!isText) return {};
    const std::string_view text(reinterpret_cast<const char*>(d.data()), d.size());
    if (!text.starts_with(R"({"t":"stream")")) return {};
    auto number = [&](std::string_view key) {
      const auto at = text.find(key);
      return at == std::string_view::npos ? 0.0 : std::stod(std::string(text.substr(at + key.size())));
    };
    reports.push_back({clock_->Monotonic(), static_cast<std::int64_t>(number(R"("bitrate":)")), number(R"("scale":)"),
                       static_cast<int>(number(R"("maxFps":)"))});
    return {};
  }
  base::Error WriteSample(std::span<const std::uint8_t> au, base::Duration) override {
    const base::MonoTime now = clock_->Monotonic();
    base::MonoTime last = now;
    for (std::size_t off = 0; off < au.size(); off += kPayload) {
      const std::size_t size = std::min(kPayload, au.size() - off) + kOverhead;
      const std::optional<base::MonoTime> arrival = link_.Send(size, now);
      if (arrival) {
        last = std::max(last, *arrival);
        unsent_.push_back({now, *arrival - link_.Delay()});
      }
      // A lost packet is known to be lost once a later one is reported.
      const base::MonoTime known = arrival.value_or(now + link_.Wait(now) + link_.Delay()) + link_.Delay();
      pending_.push_back(
          {webrtc::PacketResult{.sequence = seq_++,
                                .sent = now,
                                .size = size,
                                .arrival = arrival ? std::optional(arrival->time_since_epoch()) : std::nullopt},
           known});
    }
    ages.push_back({now, last - now});
    return {};
  }
  // What waits at the bottleneck is what the program's send path holds when
  // the socket blocks in front of a cap that drops nothing.
  base::Duration VideoBehind() const override {
    const base::MonoTime now = clock_->Monotonic();
    while (!unsent_.empty() && unsent_.front().leaves <= now) unsent_.pop_front();
    return unsent_.empty() ? base::Duration::zero() : now - unsent_.front().written;
  }

  // The viewer asks for a key picture for a picture it lost, as a PLI does.
  void Pli() { RequestLossKeyframe(); }

  // The feedback and the link report that are due at the clock's time.
  void Tick() {
    const base::MonoTime now = clock_->Monotonic();
    if (now >= nextFeedback_) {
      nextFeedback_ = now + 50ms;
      std::vector<webrtc::PacketResult> told;
      while (!pending_.empty() && pending_.front().known <= now) {
        told.push_back(pending_.front().result);
        if (!told.back().arrival) ++lost_;
        ++reported_;
        pending_.pop_front();
      }
      if (!told.empty()) {
        estimator_.OnRoundTrip(rtt(now));
        estimator_.OnFeedback(told, now);
        feedback_ = true;
      }
    }
    if (now >= nextReport_) {
      nextReport_ = now + 1s;
      rtc::LinkReport r;
      r.At = clock_->Now().utc;
      if (feedback_) r.Estimate = estimator_.TargetBitrate();
      if (reported_ > 0) {
        r.Loss = double(lost_) / double(reported_);
        r.RTT = rtt(now);
      }
      lost_ = reported_ = 0;
      cfg.OnLink(r);
    }
  }

  struct report {
    base::MonoTime at;
    std::int64_t bitrate;
    double scale;
    int fps;
  };
  std::vector<report> reports;  // the stream reports' "bitrate"
  struct age {
    base::MonoTime made;
    base::Duration age;  // from its writing to its last packet's arrival
  };
  std::vector<age> ages;  // each access unit's
  viewerConfig cfg;

 private:
  base::Duration rtt(base::MonoTime now) const { return 2 * link_.Delay() + link_.Wait(now); }
  struct inFlight {
    webrtc::PacketResult result;
    base::MonoTime known;
  };
  std::shared_ptr<base::FakeClock> clock_;
  rtc::testing::FakeBottleneck& link_;
  webrtc::BandwidthEstimator estimator_;
  std::deque<inFlight> pending_;
  struct unsent {
    base::MonoTime written, leaves;
  };
  mutable std::deque<unsent> unsent_;
  std::int64_t seq_ = 0;
  bool keyReq_ = false, feedback_ = false;
  std::uint64_t lost_ = 0, reported_ = 0;
  base::MonoTime nextFeedback_{}, nextReport_{};
};

// One session: the hub, the viewer behind the bottleneck, a 1280 x 720 screen
// and the capture loop's part played on the test's clock (a new picture at the
// pace the stream asks for while the screen changes, an idle look else).
struct h264Session {
  static constexpr int kW = 1280, kH = 720;

  explicit h264Session(std::int64_t bitsPerSecond, std::size_t queueBytes = 75'000)
      : link(bitsPerSecond / 8, queueBytes, 20ms), pixels(std::size_t(kW) * kH * 4, 0x80) {
    log->clock = clock;
    mediaOptions o;
    o.clock = clock;
    o.noCapture = true;
    o.newViewer = [this](viewerConfig c) -> base::Result<std::shared_ptr<viewerLink>> {
      auto v = std::make_shared<rtpViewer>(std::move(c), clock, link);
      viewer = v.get();
      return std::shared_ptr<viewerLink>(v);
    };
    auto made = newScreenMedia(
        std::make_shared<ratePlatform>(log), [](std::string_view) {}, std::move(o));
    EXPECT_TRUE(made) << made.error().Text();
    m = *made;
    m->Signal("operator:t1", R"({"v":1,"kind":"offer","sdp":"v=0"})");
    EXPECT_NE(viewer, nullptr);
    EXPECT_EQ(viewer->Codec(), "h264");
  }
  ~h264Session() { m->Close(); }

  // The screen shows s for d; a PLI every pliEvery when that is set.
  void run(base::Duration d, scene s, base::Duration pliEvery = {}) {
    log->now = s;
    const base::MonoTime end = clock->Monotonic() + d;
    while (clock->Monotonic() < end) {
      const base::MonoTime now = clock->Monotonic();
      if (now >= nextPicture) {
        if (s == scene::still && shown) {
          m->Idle(now - nextPicture);
        } else {
          screen::Frame f;
          f.Width = kW;
          f.Height = kH;
          f.Stride = kW * 4;
          f.BGRA = pixels;
          f.Dirty = {screen::Rect{0, 0, 64, 16}};  // only the rows that moved are scaled again
          m->Frame(f);
          shown = true;
        }
        const int fps = std::max(1, m->Pace().FPS);
        nextPicture = now + base::Duration(1s) / fps;
      }
      if (pliEvery > base::Duration::zero() && now >= nextPli) {
        viewer->Pli();
        nextPli = now + pliEvery;
      }
      clock->Advance(5ms);
      viewer->Tick();
    }
  }
  base::MonoTime now() { return clock->Monotonic(); }

  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<encoderLog> log = std::make_shared<encoderLog>();
  rtc::testing::FakeBottleneck link;
  std::vector<std::uint8_t> pixels;
  std::shared_ptr<screenMedia> m;
  rtpViewer* viewer = nullptr;
  base::MonoTime nextPicture{}, nextPli{};
  bool shown = false;
};

// What the encoder made in each whole second from..to, in bits.
std::vector<std::int64_t> madePerSecond(const encoderLog& log, base::MonoTime from, base::MonoTime to) {
  std::vector<std::int64_t> out;
  for (base::MonoTime s = from; s + 1s <= to; s += 1s) {
    std::int64_t bits = 0;
    for (const auto& p : log.pictures) {
      if (p.at >= s && p.at < s + 1s) bits += static_cast<std::int64_t>(p.bytes) * 8;
    }
    out.push_back(bits);
  }
  return out;
}

double median(std::vector<std::int64_t> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? double(v[v.size() / 2]) : (double(v[v.size() / 2 - 1]) + double(v[v.size() / 2])) / 2;
}

// A still screen, then dense text that moves, a pause of typing, the text moving
// again, still again and moving again, on a 1.5 Mbit/s link with a 50-packet
// queue. Within a few seconds of the first move the stream's rate and what the
// encoder makes are below the link's rate, and they stay there through the
// pauses and the later moves (but for the few percent by which an estimate
// climbs past the link before the queue shows it), with hardly a packet dropped
// at the bottleneck; and the moving text has most of the link. (The rate used
// to climb 15 % a second while the screen made less than half of it, so that
// the next move went out at up to the preset's maximum.)
TEST(SlowLinkH264, TheRateSettlesBelowTheLinkAndStaysThere) {
  constexpr std::int64_t kLink = 1'500'000;
  h264Session r(kLink);
  r.run(10s, scene::still);
  r.run(5s, scene::moving);
  const base::MonoTime settled = r.now();
  const std::uint64_t sentBefore = r.link.Sent(), droppedBefore = r.link.Dropped();
  std::vector<std::int64_t> moving;  // what the encoder made each second of moving text
  auto move = [&](base::Duration d) {
    const base::MonoTime from = r.now();
    r.run(d, scene::moving);
    for (std::int64_t bits : madePerSecond(*r.log, from, r.now())) moving.push_back(bits);
  };
  move(7s);
  r.run(10s, scene::light);
  move(10s);
  r.run(10s, scene::still);
  move(10s);
  const base::MonoTime end = r.now();

  std::vector<std::int64_t> rates;
  for (const auto& rep : r.viewer->reports) {
    if (rep.at >= settled) rates.push_back(rep.bitrate);
  }
  ASSERT_FALSE(rates.empty());
  EXPECT_LE(*std::max_element(rates.begin(), rates.end()), kLink * 105 / 100) << "the stream's rate once settled";
  EXPECT_LE(median(rates), double(kLink));
  const std::vector<std::int64_t> made = madePerSecond(*r.log, settled, end);
  for (std::size_t i = 0; i < made.size(); ++i) {
    EXPECT_LE(made[i], kLink * 105 / 100) << "the encoder's output in second " << i << " after settling";
  }
  EXPECT_LE(median(moving), double(kLink));
  EXPECT_GE(median(moving), 0.6 * double(kLink)) << "the moving text has most of the link";
  const std::uint64_t sent = r.link.Sent() - sentBefore, dropped = r.link.Dropped() - droppedBefore;
  ASSERT_GT(sent, 0u);
  EXPECT_LE(double(dropped), 0.02 * double(sent)) << dropped << " of " << sent << " packets dropped";
  // Full size at 30 pictures a second needs 1,935,360 (0.07 bits a pixel):
  // the ladder gives up frame rate or size for a level that fits the rate.
  const auto& last = r.viewer->reports.back();
  EXPECT_TRUE(last.fps < 30 || last.scale < 1) << last.scale << " at " << last.fps;
  const double need = double(h264Session::kW) * h264Session::kH * last.scale * last.scale * last.fps * 0.07;
  EXPECT_LE(need, 1.15 * double(last.bitrate));
}

// A viewer that asks for a key picture every 50 ms for 10 s, with the screen
// moving and then still, gets one a second, each made to fit a fifth of a
// second of the link, not one a round trip.
TEST(SlowLinkH264, AKeyPictureStormGivesOneASecond) {
  constexpr std::int64_t kLink = 3'000'000;
  h264Session r(kLink);
  r.run(5s, scene::moving);
  const base::MonoTime from = r.now();
  const std::size_t before = r.log->pictures.size();
  r.run(5s, scene::moving, 50ms);
  r.run(5s, scene::still, 50ms);
  std::vector<encoderLog::picture> keys;
  for (std::size_t i = before; i < r.log->pictures.size(); ++i) {
    if (r.log->pictures[i].key) keys.push_back(r.log->pictures[i]);
  }
  // Each key picture that went (one made again smaller replaces the first try).
  std::vector<base::MonoTime> sentKeys;
  for (const auto& k : keys) {
    if (sentKeys.empty() || k.at - sentKeys.back() > 0s) sentKeys.push_back(k.at);
  }
  EXPECT_GE(sentKeys.size(), 9u);
  EXPECT_LE(sentKeys.size(), 11u);
  for (std::size_t i = 1; i < sentKeys.size(); ++i) {
    EXPECT_GE(sentKeys[i] - sentKeys[i - 1], rtc::kLossKeyEvery) << "key picture " << i;
  }
  // Each key picture that went fits a fifth of a second of the link.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const bool replaced = i + 1 < keys.size() && keys[i + 1].at == keys[i].at;
    if (!replaced) {
      EXPECT_LE(keys[i].bytes * 8, std::size_t(kLink / 5))
          << "key picture at " << base::FormatDuration(keys[i].at - from);
    }
  }
}

// The socket in front of a 3 Mbit/s cap blocks rather than let the cap drop
// (a queue without a limit here): the program holds what the link has not
// taken, where no loss tells the estimate. Dense text moves for 20 s with a
// key-picture request every second, and the encoder's key pictures are far
// larger than it is asked for (300 KB, 0.8 s of the link), as a real encoder's
// of dense text are. Every access unit arrives within a second of its making,
// more than one a second. (Pictures used to be made at the encoder's pace
// whatever waited, each queued behind the last: 4 s old by the end.)
TEST(SlowLinkH264, PicturesWaitingInTheProgramAreBoundedInTime) {
  constexpr std::int64_t kLink = 3'000'000;
  h264Session r(kLink, std::size_t(64) << 20);
  r.log->keyBytes = 300'000;
  r.run(20s, scene::moving, 1s);
  ASSERT_EQ(r.link.Dropped(), 0u);
  const auto& ages = r.viewer->ages;
  EXPECT_GE(ages.size(), 20u) << "access units in 20 s";
  for (const auto& a : ages) {
    EXPECT_LE(a.age, 1s) << "the access unit made at " << base::FormatDuration(a.made - ages.front().made);
  }
}

// The same link with the screen still after a second of moving text: the key
// pictures that the requests ask of the still screen (450 KB each, 1.2 s of
// the link) wait as new pictures do, so none arrives later than its own time on
// the link and the bound after its making. (They used to be made a second
// apart whatever waited, each further behind.)
TEST(SlowLinkH264, AStillScreensKeyPicturesWaitToo) {
  constexpr std::int64_t kLink = 3'000'000;
  h264Session r(kLink, std::size_t(64) << 20);
  r.log->keyBytes = 450'000;
  r.run(1s, scene::moving);
  r.run(15s, scene::still, 1s);
  ASSERT_EQ(r.link.Dropped(), 0u);
  const auto& ages = r.viewer->ages;
  std::size_t keys = 0;
  for (const auto& p : r.log->pictures) keys += p.key ? 1 : 0;
  EXPECT_GE(keys, 5u) << "key pictures made";
  for (const auto& a : ages) {
    EXPECT_LE(a.age, 1500ms) << "the access unit made at " << base::FormatDuration(a.made - ages.front().made);
  }
}

}  // namespace
}  // namespace fernlight::app
