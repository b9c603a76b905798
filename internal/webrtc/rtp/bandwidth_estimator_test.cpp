#include "internal/webrtc/rtp/bandwidth_estimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <vector>

#include "internal/base/fake_clock.h"
#include "internal/webrtc/rtp/rtcp.h"
#include "internal/webrtc/rtp/rtcp_feedback.h"

namespace fernlight::webrtc {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t kPacketBytes = 1200;

// A sender without pacing (each frame's packets leave together, 30 frames a second)
// through one bottleneck queue to a receiver that sends transport-wide feedback every
// 50 ms, all on the fake clock. The feedback goes through the wire format and the
// reader, so the estimator sees what a real viewer would send.
class Bottleneck {
 public:
  // one_way: the delay each way besides the queue; queue: the longest wait in the
  // queue before packets are dropped.
  explicit Bottleneck(std::int64_t capacity_bps, base::Duration one_way = 20ms, base::Duration queue = 300ms)
      : capacity_(capacity_bps), one_way_(one_way), queue_(queue) {}

  void SetCapacity(std::int64_t bps) { capacity_ = bps; }
  void SetLoss(double fraction) { loss_ = fraction; }
  // Sends at most this many bits a second whatever the estimate (0: no limit).
  void SetAppLimit(std::int64_t bps) { app_limit_ = bps; }
  // Each packet is held up to this much more on the line, keeping the order.
  void SetJitter(base::Duration d) { jitter_ = d; }
  // This share of packets is held 5 ms longer, so that later ones overtake it.
  void SetReorder(double fraction) { reorder_ = fraction; }
  // The feedback waits in the media's queue, and is dropped with it when the queue
  // is full, as on a link whose two directions share one bottleneck.
  void SetFeedbackThroughQueue(bool on) { feedback_queued_ = on; }
  // The sender follows the target this late, as an encoder's own rate control and
  // the resends of what the queue dropped do.
  void SetSenderLag(base::Duration d) { lag_ = d; }

  // Runs for d; every 100 ms the target goes into samples.
  void Run(base::Duration d) {
    const base::MonoTime end = clock_.Monotonic() + d;
    while (clock_.Monotonic() < end) {
      step();
      clock_.Advance(1ms);
    }
  }

  std::int64_t Target() const { return bwe_.TargetBitrate(); }
  BandwidthEstimator& Estimator() { return bwe_; }
  // Targets sampled during the last Run from the given time into it on.
  struct Sample {
    base::Duration at;
    std::int64_t target;
  };
  const std::vector<Sample>& Samples() const { return samples_; }
  base::Duration Elapsed() { return clock_.Monotonic() - start_; }

 private:
  struct InFlight {
    std::int64_t seq;
    base::MonoTime arrival;
  };

  void step() {
    const base::MonoTime now = clock_.Monotonic();
    if (now >= next_frame_) {
      sendFrame(now);
      next_frame_ += 33333us;
    }
    while (!in_flight_.empty() && in_flight_.front().arrival <= now) {
      received_[in_flight_.front().seq] = in_flight_.front().arrival - start_;
      in_flight_.pop_front();
    }
    if (now >= next_feedback_) {
      sendFeedback(now);
      next_feedback_ += 50ms;
    }
    while (!feedback_.empty() && feedback_.front().first <= now) {
      deliver(feedback_.front().second, now);
      feedback_.pop_front();
    }
    if (now >= next_sample_) {
      samples_.push_back({now - start_, bwe_.TargetBitrate()});
      next_sample_ += 100ms;
    }
  }

  void sendFrame(base::MonoTime now) {
    targets_.emplace_back(now, bwe_.TargetBitrate());
    while (targets_.size() > 1 && targets_[1].first <= now - lag_) targets_.pop_front();
    std::int64_t rate = targets_.front().second;
    if (app_limit_ > 0) rate = std::min(rate, app_limit_);
    frame_bits_ += static_cast<double>(rate) / 30;
    while (frame_bits_ >= kPacketBytes * 8) {
      frame_bits_ -= kPacketBytes * 8;
      const std::int64_t seq = next_seq_++;
      sent_[seq] = now;
      // Drop-tail at 300 ms of queue, then random loss on the line.
      const base::MonoTime start = std::max(now, queue_free_);
      if (start - now > queue_) continue;
      queue_free_ = start + std::chrono::nanoseconds(kPacketBytes * 8 * 1'000'000'000LL / capacity_);
      if (loss_ > 0 && std::bernoulli_distribution(loss_)(random_)) continue;
      base::MonoTime arrival = queue_free_ + one_way_;
      if (jitter_ > base::Duration::zero()) {
        arrival += std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(0, jitter_ / 1us)(random_));
        if (!in_flight_.empty()) arrival = std::max(arrival, in_flight_.back().arrival);
      }
      if (reorder_ > 0 && std::bernoulli_distribution(reorder_)(random_)) arrival += 5ms;
      auto at = std::upper_bound(in_flight_.begin(), in_flight_.end(), arrival,
                                 [](base::MonoTime t, const InFlight& f) { return t < f.arrival; });
      in_flight_.insert(at, {seq, arrival});
    }
  }

  void sendFeedback(base::MonoTime now) {
    if (received_.empty()) return;
    const std::int64_t last = received_.rbegin()->first;
    if (last < next_report_) return;
    TransportFeedback f{1, 2, static_cast<std::uint16_t>(next_report_), 0, feedback_count_++, {}, {}};
    const base::Duration first = received_.lower_bound(next_report_)->second;
    f.reference_time = static_cast<std::int32_t>(first / kFeedbackReferenceUnit) & 0x7FFFFF;
    base::Duration at = (first / kFeedbackReferenceUnit) * kFeedbackReferenceUnit;
    for (std::int64_t s = next_report_; s <= last; ++s) {
      auto it = received_.find(s);
      if (it == received_.end()) {
        f.statuses.push_back(PacketStatus::kNotReceived);
        continue;
      }
      const auto units = static_cast<std::int32_t>((it->second - at) / kFeedbackDeltaUnit);
      at += units * kFeedbackDeltaUnit;
      f.statuses.push_back(units >= 0 && units <= 255 ? PacketStatus::kSmallDelta : PacketStatus::kLargeDelta);
      f.deltas.push_back(units);
    }
    next_report_ = last + 1;
    received_.clear();
    const RtcpPacket packets[] = {f};
    auto wire = BuildRtcp(packets);
    ASSERT_TRUE(wire) << wire.error().Text();
    base::MonoTime at_receiver = now + one_way_;
    if (feedback_queued_) {
      const base::MonoTime start = std::max(now, queue_free_);
      if (start - now > queue_) return;
      queue_free_ =
          start + std::chrono::nanoseconds(static_cast<std::int64_t>(wire->size()) * 8 * 1'000'000'000LL / capacity_);
      at_receiver = std::max(at_receiver, queue_free_ + one_way_);
      if (!feedback_.empty()) at_receiver = std::max(at_receiver, feedback_.back().first);
    }
    feedback_.emplace_back(at_receiver, std::move(*wire));
  }

  void deliver(const std::vector<std::uint8_t>& wire, base::MonoTime now) {
    for (auto& r : ParseRtcp(wire)) {
      ASSERT_TRUE(r) << r.error().Text();
      const auto* f = std::get_if<TransportFeedback>(&*r);
      ASSERT_NE(f, nullptr);
      std::vector<PacketResult> results;
      for (const PacketArrival& a : reader_.Arrivals(*f)) {
        auto it = sent_.find(a.sequence);
        if (it == sent_.end()) continue;
        results.push_back({a.sequence, it->second, kPacketBytes, a.arrival});
        sent_.erase(it);
      }
      bwe_.OnFeedback(results, now);
    }
  }

  base::FakeClock clock_;
  const base::MonoTime start_ = clock_.Monotonic();
  BandwidthEstimator bwe_;
  FeedbackReader reader_;
  std::int64_t capacity_;
  base::Duration one_way_;
  base::Duration queue_;
  double loss_ = 0;
  std::int64_t app_limit_ = 0;
  base::Duration jitter_{};
  double reorder_ = 0;
  bool feedback_queued_ = false;
  base::Duration lag_{};
  std::deque<std::pair<base::MonoTime, std::int64_t>> targets_;
  std::mt19937 random_{7};
  base::MonoTime next_frame_ = start_, next_feedback_ = start_ + 50ms, next_sample_ = start_;
  base::MonoTime queue_free_ = start_;
  double frame_bits_ = 0;
  std::int64_t next_seq_ = 0;
  std::int64_t next_report_ = 0;
  std::uint8_t feedback_count_ = 0;
  std::map<std::int64_t, base::MonoTime> sent_;
  std::deque<InFlight> in_flight_;
  std::map<std::int64_t, base::Duration> received_;
  std::deque<std::pair<base::MonoTime, std::vector<std::uint8_t>>> feedback_;
  std::vector<Sample> samples_;
};

// The lowest and highest target sampled in [from, to).
std::pair<std::int64_t, std::int64_t> range(const Bottleneck& b, base::Duration from, base::Duration to) {
  std::int64_t lo = INT64_MAX, hi = 0;
  for (const auto& s : b.Samples()) {
    if (s.at < from || s.at >= to) continue;
    lo = std::min(lo, s.target);
    hi = std::max(hi, s.target);
  }
  return {lo, hi};
}

TEST(BandwidthEstimator, StartsAtTheInitialRate) {
  BandwidthEstimator bwe;
  EXPECT_EQ(bwe.TargetBitrate(), 4'000'000);
  BandwidthEstimator low({.initial_bitrate = 10, .min_bitrate = 150'000, .max_bitrate = 40'000'000});
  EXPECT_EQ(low.TargetBitrate(), 150'000);
}

TEST(BandwidthEstimator, SettlesAtABottleneckFollowsItDownAndUp) {
  Bottleneck b(2'000'000);
  b.Run(15s);
  {
    auto [lo, hi] = range(b, 0s, 2s);
    EXPECT_LT(lo, 2'000'000) << "below the bottleneck within 2 s";
  }
  {
    auto [lo, hi] = range(b, 5s, 15s);
    EXPECT_GE(lo, 1'600'000);
    EXPECT_LE(hi, 2'400'000);
  }
  b.SetCapacity(1'000'000);
  b.Run(10s);
  {
    auto [lo, hi] = range(b, 18s, 25s);
    EXPECT_LE(hi, 1'200'000) << "down to the new bottleneck within 3 s";
    EXPECT_GE(lo, 700'000);
  }
  b.SetCapacity(2'000'000);
  b.Run(20s);
  {
    auto [lo, hi] = range(b, 40s, 45s);
    EXPECT_GE(lo, 1'600'000) << "back up once the bottleneck lifts";
    EXPECT_LE(hi, 2'400'000);
  }
}

// Sending twice the link into a deep queue overflows it before the delay signal
// turns to overuse, and the feedback, which waits in the same queue, is lost with
// the media. Neither the missing feedback nor what the queue drops while the cut
// drains it may cut the rate again.
TEST(BandwidthEstimator, FollowsADropIntoADeepSharedQueueWithoutUndershooting) {
  for (const base::Duration queue : {base::Duration(400ms), base::Duration(1s)}) {
    SCOPED_TRACE(testing::Message() << queue / 1ms << " ms queue");
    Bottleneck b(2'000'000, 20ms, queue);
    b.SetFeedbackThroughQueue(true);
    b.SetSenderLag(1s);
    b.Run(20s);
    b.SetCapacity(1'000'000);
    b.Run(20s);
    auto [lo, hi] = range(b, 22500ms, 40s);
    EXPECT_LE(hi, 1'200'000) << "within 20% of the new link 2.5 s after the drop";
    EXPECT_GE(lo, 750'000);
  }
}

TEST(BandwidthEstimator, SettlesWhateverTheQueueAndTheDelay) {
  struct Case {
    std::int64_t capacity;
    base::Duration one_way;
    base::Duration queue;
    base::Duration jitter = {};
  } cases[] = {
      {2'000'000, 20ms, 2s},    {2'000'000, 50ms, 300ms}, {2'000'000, 100ms, 1s},         {1'000'000, 20ms, 500ms},
      {8'000'000, 20ms, 300ms}, {500'000, 30ms, 1s},      {2'000'000, 20ms, 300ms, 10ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capacity << " bit/s, " << c.one_way / 1ms << " ms each way, " << c.queue / 1ms
                                    << " ms queue, " << c.jitter / 1ms << " ms jitter");
    Bottleneck b(c.capacity, c.one_way, c.queue);
    b.SetJitter(c.jitter);
    b.Run(20s);
    auto [lo, hi] = range(b, 8s, 20s);
    EXPECT_GE(lo, c.capacity * 8 / 10);
    EXPECT_LE(hi, c.capacity * 12 / 10);
  }
}

TEST(BandwidthEstimator, RandomLossOfFivePercentKeepsMoreThanHalfTheLink) {
  Bottleneck b(2'000'000);
  b.SetLoss(0.05);
  b.Run(30s);
  auto [lo, hi] = range(b, 5s, 30s);
  EXPECT_GT(lo, 1'000'000);
  EXPECT_LE(hi, 2'400'000);
}

TEST(BandwidthEstimator, JitterOrReorderingAloneDoesNotHoldItDown) {
  Bottleneck jitter(1'000'000'000);
  jitter.SetJitter(15ms);
  jitter.Run(20s);
  EXPECT_GT(jitter.Target(), 12'000'000);
  Bottleneck reorder(1'000'000'000);
  reorder.SetReorder(0.02);
  reorder.Run(20s);
  EXPECT_GT(reorder.Target(), 12'000'000);
}

TEST(BandwidthEstimator, UnderCapacityRisesToTheMaximum) {
  Bottleneck b(1'000'000'000);
  b.Run(10s);
  const std::int64_t at10 = b.Target();
  EXPECT_GT(at10, 6'000'000);
  b.Run(30s);
  EXPECT_EQ(b.Target(), 40'000'000);
  auto [lo, hi] = range(b, 0s, 40s);
  EXPECT_GE(lo, 4'000'000) << "never below the start without a bottleneck";
  EXPECT_LE(hi, 40'000'000);
}

TEST(BandwidthEstimator, ApplicationLimitedPeriodLeavesTheEstimateAlone) {
  Bottleneck b(1'000'000'000);
  b.Run(3s);
  b.SetAppLimit(200'000);  // a still screen
  b.Run(1s);
  const std::int64_t before = b.Target();
  b.Run(20s);
  EXPECT_EQ(b.Target(), before);
  auto [lo, hi] = range(b, 4s, 24s);
  EXPECT_EQ(lo, before);
  EXPECT_EQ(hi, before);
}

// A sender that sends little, in bursts: a picture of 15 packets every half
// second, as a screen that hardly changes sends them, through a link of this
// rate behind a token bucket that lets this many packets through at once.
struct burstSender {
  base::FakeClock clock;
  BandwidthEstimator bwe;
  base::MonoTime start = clock.Monotonic();
  std::int64_t seq = 0;

  void run(base::Duration d, std::int64_t link, std::size_t bucket = 0) {
    const auto gap = std::chrono::nanoseconds(kPacketBytes * 8 * 1'000'000'000LL / link);
    const base::MonoTime end = clock.Monotonic() + d;
    while (clock.Monotonic() < end) {
      const base::MonoTime sent = clock.Monotonic();
      std::vector<PacketResult> results;
      for (std::size_t i = 0; i < 15; ++i) {
        const base::Duration queued = i < bucket ? base::Duration::zero() : std::int64_t(i - bucket + 1) * gap;
        results.push_back(PacketResult{seq++, sent, kPacketBytes, sent - start + 20ms + queued});
      }
      clock.Advance(100ms);
      bwe.OnFeedback(results, clock.Monotonic());
      clock.Advance(400ms);
    }
  }
};

// Such a sender's estimate starts above the link: the bursts cross the link at
// its rate, and the estimate comes down to under it, though the sender never
// fills the link; what a token bucket lets through at once at the start of a
// burst does not count. A link faster than the estimate leaves it alone.
TEST(BandwidthEstimator, BurstsOfASenderThatSendsLittleShowTheLinksRate) {
  struct Case {
    const char* name;
    std::int64_t link;
    std::size_t bucket;
    std::int64_t lo, hi;
  } cases[] = {
      {"3 Mbit/s", 3'000'000, 0, 2'700'000, 3'000'000},
      {"3 Mbit/s behind a bucket of 4 packets", 3'000'000, 4, 2'700'000, 3'000'000},
      {"100 Mbit/s", 100'000'000, 0, 4'000'000, 4'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    burstSender s;
    s.run(10s, c.link, c.bucket);
    EXPECT_GE(s.bwe.TargetBitrate(), c.lo);
    EXPECT_LE(s.bwe.TargetBitrate(), c.hi);
  }
}

// Bursts that cross a link which was slow (another flow took most of it) and
// has room again let the estimate of a sender that sends little climb back, to
// where they show the link to be.
TEST(BandwidthEstimator, BurstsLetASenderThatSendsLittleComeBackUp) {
  burstSender s;
  s.run(10s, 1'000'000);
  EXPECT_LE(s.bwe.TargetBitrate(), 1'000'000);
  s.run(30s, 3'000'000);
  EXPECT_GE(s.bwe.TargetBitrate(), 2'500'000);
  EXPECT_LE(s.bwe.TargetBitrate(), 3'000'000);
}

// Feedback at a steady rate with no delay change and the given share lost.
std::int64_t afterLoss(double loss, base::Duration d) {
  base::FakeClock clock;
  BandwidthEstimator bwe;
  std::mt19937 random(3);
  const base::MonoTime start = clock.Monotonic();
  std::int64_t seq = 0;
  // 2 Mbit/s in 1,200-byte packets: one every 4.8 ms; a feedback every 48 ms.
  while (clock.Monotonic() - start < d) {
    std::vector<PacketResult> results;
    for (int i = 0; i < 10; ++i) {
      const base::MonoTime sent = clock.Monotonic() + i * 4800us;
      PacketResult p{seq++, sent, kPacketBytes, sent - start + 30ms};
      if (std::bernoulli_distribution(loss)(random)) p.arrival.reset();
      results.push_back(p);
    }
    clock.Advance(48ms);
    bwe.OnFeedback(results, clock.Monotonic() + 30ms);
  }
  return bwe.TargetBitrate();
}

TEST(BandwidthEstimator, LossAboveTenPercentLowersBelowTwoDoesNot) {
  struct Case {
    double loss;
    bool lowers;
  } cases[] = {{0.0, false}, {0.01, false}, {0.05, false}, {0.15, true}, {0.30, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loss);
    const std::int64_t t = afterLoss(c.loss, 5s);
    if (c.lowers) {
      EXPECT_LT(t, 3'500'000);
    } else {
      EXPECT_GE(t, 4'000'000);
    }
  }
}

TEST(BandwidthEstimator, AlreadyReportedPacketsAreSkipped) {
  BandwidthEstimator bwe;
  const base::MonoTime t0{};
  auto lostBatch = [&](int from) {
    std::vector<PacketResult> lost;
    for (int i = from; i < from + 50; ++i) lost.push_back({i, t0 + i * 5ms, kPacketBytes, std::nullopt});
    return lost;
  };
  bwe.OnFeedback(lostBatch(0), t0 + 1s);
  const auto second = lostBatch(50);
  bwe.OnFeedback(second, t0 + 2100ms);
  const std::int64_t after = bwe.TargetBitrate();
  EXPECT_LT(after, 4'000'000);
  bwe.OnFeedback(second, t0 + 3200ms);  // the same packets again
  EXPECT_EQ(bwe.TargetBitrate(), after);
}

}  // namespace
}  // namespace fernlight::webrtc
