#include "internal/webrtc/rtp/bandwidth_estimator.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace fernlight::webrtc {

namespace {

using Ms = std::chrono::duration<double, std::milli>;

// Packets sent within this of a group's first belong to it: a frame's packets go
// out together and are judged together.
constexpr base::Duration kGroupSpan = std::chrono::milliseconds(5);
constexpr base::Duration kAckedWindow = std::chrono::milliseconds(500);
constexpr std::size_t kTrendWindow = 20;
// Without pacing a frame is one group, 30 a second: waiting for a whole window
// would leave the first two thirds of a second unwatched.
constexpr std::size_t kTrendMinPoints = 8;
// The acknowledged rate is known after this much of arrivals, measured over what
// there is until the window fills.
constexpr base::Duration kAckedFirst = std::chrono::milliseconds(250);
constexpr double kTrendSmoothing = 0.9;
constexpr double kTrendGain = 4;
constexpr int kMaxTrendDeltas = 60;
constexpr double kThresholdUp = 0.0087;
constexpr double kThresholdDown = 0.039;
constexpr double kThresholdMin = 6;
constexpr double kThresholdMax = 600;
constexpr double kOutlierMargin = 15;
constexpr double kOveruseTimeMs = 10;
constexpr double kDecreaseFactor = 0.85;
constexpr double kIncreasePerSecond = 1.08;
constexpr double kIncreaseCapFactor = 1.5;
constexpr std::int64_t kIncreaseCapMargin = 10'000;
constexpr base::Duration kResponseMargin = std::chrono::milliseconds(100);
constexpr base::Duration kLossWindow = std::chrono::seconds(1);
constexpr std::size_t kLossWindowPackets = 20;
constexpr double kLossHigh = 0.10;
constexpr double kLossLow = 0.02;
constexpr double kFrameRate = 30;
// Longest a delay-based cut is taken to be draining the queue when the delay never
// shows it falling.
constexpr base::Duration kDrainLimit = std::chrono::seconds(5);
// A burst tells the link's rate from this many arrived packets on, and what it
// told counts for this long.
constexpr std::size_t kBurstPackets = 6;
constexpr base::Duration kBurstKeep = std::chrono::seconds(5);
// The rates stay this far under what bursts crossed at: a sender at the very
// rate of the link keeps whatever queue it built, a little under drains it.
constexpr double kBurstShare = 0.95;

double ms(base::Duration d) { return Ms(d).count(); }

}  // namespace

BandwidthEstimator::BandwidthEstimator(const BandwidthEstimatorConfig& config)
    : config_(config), delay_rate_(clamp(config.initial_bitrate)), loss_rate_(clamp(config.initial_bitrate)) {}

std::int64_t BandwidthEstimator::clamp(std::int64_t bps) const {
  return std::clamp(bps, config_.min_bitrate, config_.max_bitrate);
}

std::int64_t BandwidthEstimator::TargetBitrate() const { return clamp(std::min(delay_rate_, loss_rate_)); }

void BandwidthEstimator::OnRoundTrip(base::Duration rtt) {
  if (rtt > base::Duration::zero()) rtt_ = rtt;
}

void BandwidthEstimator::OnFeedback(std::span<const PacketResult> packets, base::MonoTime now) {
  bool any = false;
  for (const PacketResult& p : packets) {
    if (last_sequence_ && p.sequence <= *last_sequence_) continue;
    // Packets no feedback reported on: a feedback was lost on the way. Their
    // arrivals are unknown, so the time they took counts in no rate.
    if (last_sequence_ && p.sequence != *last_sequence_ + 1) ++segment_;
    last_sequence_ = p.sequence;
    any = true;
    // Packets sent before the last cut tell of the rate that was cut, which has
    // been dealt with.
    if (!loss_cut_ || p.sent >= *loss_cut_) {
      ++window_sent_;
      if (!p.arrival) ++window_lost_;
    }
    addToBurst(p, now);
    if (!p.arrival) continue;
    avg_packet_bytes_ = 0.95 * avg_packet_bytes_ + 0.05 * static_cast<double>(p.size);
    latest_arrival_ = std::max(latest_arrival_, *p.arrival);
    arrivals_.push_back({*p.arrival, p.size, segment_});
    addToGroup(p, now);
  }
  if (!any) return;
  ackedRate();
  rateControl(now);
  lossControl(now);
}

void BandwidthEstimator::addToBurst(const PacketResult& p, base::MonoTime now) {
  if (!burst_sent_ || p.sent < *burst_sent_ || p.sent - *burst_sent_ >= kGroupSpan) {
    endBurst(now);
    burst_sent_ = p.sent;
  }
  if (p.arrival) burst_.emplace_back(*p.arrival, p.size);
}

void BandwidthEstimator::endBurst(base::MonoTime now) {
  while (!burst_rates_.empty() && now - burst_rates_.front().first > kBurstKeep) burst_rates_.pop_front();
  std::vector<std::pair<base::Duration, std::size_t>> b = std::exchange(burst_, {});
  if (b.size() < kBurstPackets) return;
  std::sort(b.begin(), b.end());
  // The later half: its first packet opens the span, the others crossed in it.
  const std::size_t from = b.size() / 2;
  std::size_t bytes = 0;
  for (std::size_t i = from + 1; i < b.size(); ++i) bytes += b[i].second;
  const base::Duration span = b.back().first - b[from].first;
  if (span <= base::Duration::zero()) return;  // faster than the feedback tells apart
  const auto bps =
      static_cast<std::int64_t>(static_cast<double>(bytes) * 8 / std::chrono::duration<double>(span).count());
  burst_rates_.emplace_back(now, bps);
  const auto bound = static_cast<std::int64_t>(kBurstShare * static_cast<double>(*BurstBitrate()));
  if (delay_rate_ > bound || loss_rate_ > bound) burst_ceiling_ = std::max({burst_ceiling_, delay_rate_, loss_rate_});
  delay_rate_ = clamp(std::min(delay_rate_, bound));
  loss_rate_ = clamp(std::min(loss_rate_, bound));
}

std::optional<std::int64_t> BandwidthEstimator::BurstBitrate() const {
  if (burst_rates_.empty()) return std::nullopt;
  std::int64_t highest = 0;
  for (const auto& [at, bps] : burst_rates_) highest = std::max(highest, bps);
  return highest;
}

void BandwidthEstimator::ackedRate() {
  while (!arrivals_.empty() && arrivals_.front().at <= latest_arrival_ - kAckedWindow) arrivals_.pop_front();
  // The rate over each run of packets that feedback reported without a break; a
  // run's first packet only opens its span.
  base::Duration span{};
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < arrivals_.size();) {
    base::Duration lo = arrivals_[i].at, hi = arrivals_[i].at;
    const std::uint64_t segment = arrivals_[i].segment;
    for (++i; i < arrivals_.size() && arrivals_[i].segment == segment; ++i) {
      lo = std::min(lo, arrivals_[i].at);
      hi = std::max(hi, arrivals_[i].at);
      bytes += arrivals_[i].size;
    }
    span += hi - lo;
  }
  // Until there is enough, the last rate known stands.
  if (span >= kAckedFirst) {
    acked_ = static_cast<std::int64_t>(static_cast<double>(bytes) * 8 / std::chrono::duration<double>(span).count());
  }
}

void BandwidthEstimator::addToGroup(const PacketResult& p, base::MonoTime now) {
  if (current_ && p.sent - current_->first_sent < kGroupSpan && p.sent >= current_->first_sent) {
    current_->last_sent = std::max(current_->last_sent, p.sent);
    current_->last_arrival = std::max(current_->last_arrival, *p.arrival);
    current_->size += p.size;
    return;
  }
  if (current_ && p.sent < current_->first_sent) return;  // sent before the group: reordered on our side
  if (current_) {
    if (previous_) groupDelta(*previous_, *current_, now);
    previous_ = current_;
  }
  current_ = Group{p.sent, p.sent, *p.arrival, *p.arrival, p.size};
}

void BandwidthEstimator::groupDelta(const Group& prev, const Group& cur, base::MonoTime now) {
  const double send_delta = ms(cur.last_sent - prev.last_sent);
  const double arrival_delta = ms(cur.last_arrival - prev.last_arrival);
  if (arrival_delta < 0) return;  // reordered on the way: no delay change to read
  const double trend = trendline(arrival_delta, send_delta, ms(cur.last_arrival));
  detect(trend, send_delta, now);
}

double BandwidthEstimator::trendline(double arrival_delta_ms, double send_delta_ms, double arrival_ms) {
  deltas_ = std::min(deltas_ + 1, kMaxTrendDeltas);
  if (!first_group_arrival_ms_) first_group_arrival_ms_ = arrival_ms;
  accumulated_delay_ += arrival_delta_ms - send_delta_ms;
  smoothed_delay_ = kTrendSmoothing * smoothed_delay_ + (1 - kTrendSmoothing) * accumulated_delay_;
  trend_points_.emplace_back(arrival_ms - *first_group_arrival_ms_, smoothed_delay_);
  if (trend_points_.size() > kTrendWindow) trend_points_.pop_front();
  if (trend_points_.size() >= kTrendMinPoints) {
    // The least-squares slope of smoothed delay over arrival time.
    double mx = 0, my = 0;
    for (const auto& [x, y] : trend_points_) {
      mx += x;
      my += y;
    }
    const auto n = static_cast<double>(trend_points_.size());
    mx /= n;
    my /= n;
    double num = 0, den = 0;
    for (const auto& [x, y] : trend_points_) {
      num += (x - mx) * (y - my);
      den += (x - mx) * (x - mx);
    }
    if (den != 0) trend_ = num / den;
  }
  return trend_;
}

void BandwidthEstimator::detect(double trend, double send_delta_ms, base::MonoTime now) {
  if (deltas_ < 2) return;
  const double modified = std::min(deltas_, kMaxTrendDeltas) * trend * kTrendGain;
  if (modified > threshold_) {
    time_over_using_ = time_over_using_ < 0 ? send_delta_ms / 2 : time_over_using_ + send_delta_ms;
    ++overuse_count_;
    if (time_over_using_ > kOveruseTimeMs && overuse_count_ > 1 && trend >= prev_trend_) {
      time_over_using_ = 0;
      overuse_count_ = 0;
      usage_ = BandwidthUsage::kOverusing;
    }
  } else if (modified < -threshold_) {
    time_over_using_ = -1;
    overuse_count_ = 0;
    usage_ = BandwidthUsage::kUnderusing;
  } else {
    time_over_using_ = -1;
    overuse_count_ = 0;
    usage_ = BandwidthUsage::kNormal;
  }
  prev_trend_ = trend;
  if (draining_since_) {
    // The queue has drained once the delay has fallen and then levelled.
    if (usage_ == BandwidthUsage::kUnderusing) {
      drain_seen_falling_ = true;
    } else if (usage_ == BandwidthUsage::kNormal && drain_seen_falling_) {
      endDrain(now);
    }
  }
  adaptThreshold(modified, now);
}

void BandwidthEstimator::adaptThreshold(double modified_trend, base::MonoTime now) {
  if (!threshold_updated_) threshold_updated_ = now;
  const double magnitude = std::abs(modified_trend);
  // A sudden spike (a route change, a stall) says nothing about the queue's trend.
  if (magnitude > threshold_ + kOutlierMargin) {
    threshold_updated_ = now;
    return;
  }
  const double k = magnitude < threshold_ ? kThresholdDown : kThresholdUp;
  const double dt = std::min(ms(now - *threshold_updated_), 100.0);
  threshold_ = std::clamp(threshold_ + k * (magnitude - threshold_) * dt, kThresholdMin, kThresholdMax);
  threshold_updated_ = now;
}

std::optional<std::int64_t> BandwidthEstimator::increaseCap() const {
  // What arrived; and a rate that bursts brought down may come back up, to
  // where later bursts show the link to be but not past where it was.
  std::optional<std::int64_t> cap;
  if (acked_) cap = static_cast<std::int64_t>(kIncreaseCapFactor * static_cast<double>(*acked_)) + kIncreaseCapMargin;
  if (auto burst = BurstBitrate(); burst && burst_ceiling_ > 0) {
    const auto back = std::min(burst_ceiling_, static_cast<std::int64_t>(kBurstShare * static_cast<double>(*burst)));
    cap = std::max(cap.value_or(0), back);
  }
  return cap;
}

void BandwidthEstimator::rateControl(base::MonoTime now) {
  switch (usage_) {
    case BandwidthUsage::kNormal:
      if (state_ == RateState::kHold) state_ = RateState::kIncrease;
      break;
    case BandwidthUsage::kOverusing: state_ = RateState::kDecrease; break;
    case BandwidthUsage::kUnderusing: state_ = RateState::kHold; break;
  }
  const base::Duration since = rate_updated_ ? now - *rate_updated_ : base::Duration::zero();
  rate_updated_ = now;
  const double acked_kbps = acked_ ? static_cast<double>(*acked_) / 1000 : 0;
  auto bound = [&](double sign) { return *capacity_kbps_ + sign * 3 * std::sqrt(capacity_var_ * *capacity_kbps_); };

  if (state_ == RateState::kIncrease) {
    // Past what the link carried at the last overuse: its capacity has changed,
    // and the search starts over.
    if (capacity_kbps_ && acked_ && acked_kbps > bound(+1)) capacity_kbps_.reset();
    const double dt = std::min(std::chrono::duration<double>(since).count(), 1.0);
    double increase;
    if (capacity_kbps_) {
      // Near the known capacity: about one packet more per response time.
      const double frame_bits = static_cast<double>(delay_rate_) / kFrameRate;
      const double packet_bits = avg_packet_bytes_ * 8;
      const double packets_per_frame = std::max(1.0, std::ceil(frame_bits / packet_bits));
      const double response = std::chrono::duration<double>(rtt_ + kResponseMargin).count();
      increase = std::max(4000.0, frame_bits / packets_per_frame / response) * dt;
    } else {
      increase = std::max(1000.0, static_cast<double>(delay_rate_) * (std::pow(kIncreasePerSecond, dt) - 1));
    }
    std::int64_t next = delay_rate_ + static_cast<std::int64_t>(increase);
    // Nothing known to have arrived yet is no reason to go higher.
    next = std::max(delay_rate_, std::min(next, increaseCap().value_or(delay_rate_)));
    delay_rate_ = clamp(next);
  } else if (state_ == RateState::kDecrease) {
    if (acked_ &&
        (!last_decrease_ || now - *last_decrease_ >= std::max<base::Duration>(rtt_, std::chrono::milliseconds(10)))) {
      delay_rate_ =
          clamp(std::min(delay_rate_, static_cast<std::int64_t>(kDecreaseFactor * static_cast<double>(*acked_))));
      if (capacity_kbps_ && acked_kbps < bound(-1)) capacity_kbps_.reset();
      if (!capacity_kbps_) {
        capacity_kbps_ = acked_kbps;
      } else {
        constexpr double kAlpha = 0.05;
        *capacity_kbps_ = (1 - kAlpha) * *capacity_kbps_ + kAlpha * acked_kbps;
        const double norm = std::max(*capacity_kbps_, 1.0);
        const double dev = *capacity_kbps_ - acked_kbps;
        capacity_var_ = std::clamp((1 - kAlpha) * capacity_var_ + kAlpha * dev * dev / norm, 0.4, 2.5);
      }
      last_decrease_ = now;
      loss_cut_ = now;
      draining_since_ = now;
      drain_seen_falling_ = false;
    }
    state_ = RateState::kHold;
    usage_ = BandwidthUsage::kNormal;  // one cut per overuse signal
  }
}

void BandwidthEstimator::endDrain(base::MonoTime now) {
  draining_since_.reset();
  loss_cut_ = now;  // what was sent into the full queue is not counted
}

void BandwidthEstimator::lossControl(base::MonoTime now) {
  if (!loss_window_start_) loss_window_start_ = now;
  if (draining_since_ && now - *draining_since_ >= kDrainLimit) endDrain(now);
  if (draining_since_) {
    // What the queue drops while the cut drains it is the congestion the cut
    // answered, not a lossy link.
    window_sent_ = window_lost_ = 0;
    loss_window_start_ = now;
    return;
  }
  if (now - *loss_window_start_ < kLossWindow || window_sent_ < kLossWindowPackets) return;
  const double loss = static_cast<double>(window_lost_) / static_cast<double>(window_sent_);
  loss_fraction_ = loss;
  const double seconds = std::min(std::chrono::duration<double>(now - *loss_window_start_).count(), 2.0);
  window_sent_ = window_lost_ = 0;
  loss_window_start_ = now;
  if (loss > kLossHigh) {
    // Cut from what is being sent, not from a loss-based rate that may have run
    // ahead; and from no more than what arrived meanwhile, which is all the link
    // carried while it dropped the rest (a start above the link, a burst into a
    // short queue, with nothing sent since to show the delay).
    std::int64_t from = std::min(loss_rate_, TargetBitrate());
    if (acked_) from = std::min(from, *acked_);
    loss_rate_ = clamp(static_cast<std::int64_t>(static_cast<double>(from) * (1 - 0.5 * loss)));
    loss_cut_ = now;
  } else if (loss < kLossLow) {
    std::int64_t next =
        static_cast<std::int64_t>(static_cast<double>(loss_rate_) * std::pow(kIncreasePerSecond, seconds)) + 1000;
    next = std::max(loss_rate_, std::min(next, increaseCap().value_or(loss_rate_)));
    loss_rate_ = clamp(next);
  }
}

}  // namespace fernlight::webrtc
