// The send-side bandwidth estimate of one connection, after Google congestion
// control (draft-ietf-rmcat-gcc) driven by transport-wide feedback:
// - delay-based: packets are grouped by send time, the change in one-way delay
//   between groups goes through a trendline filter, whose slope an adaptive
//   threshold turns into overuse, underuse or normal; an AIMD rate control
//   follows (multiplicative increase far from the link's known capacity, additive
//   near it, a cut to 0.85 of the acknowledged rate on overuse);
// - loss-based: over windows of feedback, more than 10% lost cuts the rate (from
//   no more than what arrived meanwhile), less than 2% lets it grow, in between
//   it holds. What a full queue drops while a
//   delay-based cut drains it is not counted: that congestion has been answered.
// The target is the lower of the two, within the configured bounds. An increase
// never goes past 1.5 times the acknowledged rate (or back past a rate that
// bursts, below, brought down), so a sender that sends little (a still screen)
// cannot push the estimate up on no evidence; a low send rate on its own never
// lowers it either. And neither rate stays above what the link was
// seen to carry: without pacing, each picture's packets leave together and cross
// the narrowest hop at its rate, so the rate at which the later half of such a
// burst arrived (the first half may pass a token bucket's allowance at once) is
// a measure of the link, as a probe's is; the highest of the last few seconds
// bounds both rates, an estimate from the start included, which a sender that
// never filled the link would otherwise keep however slow the link.
//
// Sans I/O: the caller passes the time in; nothing here reads a clock or holds a
// thread. Not thread-safe: the connection's owner serialises calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/clock.h"

namespace fernlight::webrtc {

struct BandwidthEstimatorConfig {
  std::int64_t initial_bitrate = 4'000'000;  // bits per second
  std::int64_t min_bitrate = 150'000;
  std::int64_t max_bitrate = 40'000'000;
};

// One packet that feedback reported on, joined with what we know of its sending.
struct PacketResult {
  std::int64_t sequence = 0;  // unwrapped transport-wide sequence number
  base::MonoTime sent{};      // when it left, on our clock
  std::size_t size = 0;       // bytes on the wire
  // When it arrived on the receiver's clock; none when it was lost.
  std::optional<base::Duration> arrival;
};

enum class BandwidthUsage : std::uint8_t { kNormal, kUnderusing, kOverusing };

class BandwidthEstimator {
 public:
  explicit BandwidthEstimator(const BandwidthEstimatorConfig& config = {});

  // One feedback's packets, in sequence order, received at now. Packets already
  // reported by an earlier feedback are skipped.
  void OnFeedback(std::span<const PacketResult> packets, base::MonoTime now);
  // The latest round-trip time, which paces the rate control.
  void OnRoundTrip(base::Duration rtt);

  std::int64_t TargetBitrate() const;
  std::int64_t DelayBasedBitrate() const { return delay_rate_; }
  std::int64_t LossBasedBitrate() const { return loss_rate_; }
  // Bits per second that reached the receiver over the last half second; none
  // before half a second of arrivals.
  std::optional<std::int64_t> AcknowledgedBitrate() const { return acked_; }
  // The loss fraction of the last completed loss window; none before one.
  std::optional<double> LossFraction() const { return loss_fraction_; }
  // The highest rate at which bursts were seen to cross the link lately; none
  // before a burst large enough to tell.
  std::optional<std::int64_t> BurstBitrate() const;
  BandwidthUsage Usage() const { return usage_; }
  double Threshold() const { return threshold_; }

 private:
  struct Group {
    base::MonoTime first_sent{};
    base::MonoTime last_sent{};
    base::Duration first_arrival{};
    base::Duration last_arrival{};
    std::size_t size = 0;
  };
  enum class RateState : std::uint8_t { kHold, kIncrease, kDecrease };

  void ackedRate();
  void addToBurst(const PacketResult& p, base::MonoTime now);
  void endBurst(base::MonoTime now);
  void addToGroup(const PacketResult& p, base::MonoTime now);
  void groupDelta(const Group& prev, const Group& cur, base::MonoTime now);
  double trendline(double arrival_delta_ms, double send_delta_ms, double arrival_ms);
  void detect(double trend, double send_delta_ms, base::MonoTime now);
  void adaptThreshold(double modified_trend, base::MonoTime now);
  void rateControl(base::MonoTime now);
  void lossControl(base::MonoTime now);
  void endDrain(base::MonoTime now);
  std::optional<std::int64_t> increaseCap() const;
  std::int64_t clamp(std::int64_t bps) const;

  BandwidthEstimatorConfig config_;
  std::optional<std::int64_t> last_sequence_;
  base::Duration rtt_ = std::chrono::milliseconds(100);

  // Acknowledged rate: arrivals of the last window, each with the run of
  // unbroken feedback it came in.
  struct Arrival {
    base::Duration at;
    std::size_t size;
    std::uint64_t segment;
  };
  std::deque<Arrival> arrivals_;
  std::uint64_t segment_ = 0;
  base::Duration latest_arrival_{};
  std::optional<std::int64_t> acked_;

  // Bursts: the arrivals of packets sent together, and the rates they crossed
  // the link at, with when each was seen.
  std::optional<base::MonoTime> burst_sent_;
  std::vector<std::pair<base::Duration, std::size_t>> burst_;  // arrival, bytes
  std::deque<std::pair<base::MonoTime, std::int64_t>> burst_rates_;
  std::int64_t burst_ceiling_ = 0;  // the highest rate bursts brought down

  // Send-time groups and the trendline over their delay changes.
  std::optional<Group> current_;
  std::optional<Group> previous_;
  double accumulated_delay_ = 0;
  double smoothed_delay_ = 0;
  std::deque<std::pair<double, double>> trend_points_;  // (arrival ms, smoothed delay ms)
  std::optional<double> first_group_arrival_ms_;
  int deltas_ = 0;
  double trend_ = 0;

  // Overuse detection with the adaptive threshold.
  double threshold_ = 12.5;
  std::optional<base::MonoTime> threshold_updated_;
  double time_over_using_ = -1;
  int overuse_count_ = 0;
  double prev_trend_ = 0;
  BandwidthUsage usage_ = BandwidthUsage::kNormal;

  // AIMD rate control.
  std::int64_t delay_rate_;
  RateState state_ = RateState::kHold;
  std::optional<base::MonoTime> rate_updated_;
  std::optional<base::MonoTime> last_decrease_;
  std::optional<double> capacity_kbps_;  // the link's capacity as seen at overuse
  double capacity_var_ = 0.4;
  double avg_packet_bytes_ = 1200;

  // Loss-based control over windows of feedback.
  std::int64_t loss_rate_;
  std::size_t window_sent_ = 0;
  std::size_t window_lost_ = 0;
  std::optional<base::MonoTime> loss_window_start_;
  std::optional<base::MonoTime> loss_cut_;  // the last cut, of either kind
  // Since the last delay-based cut, until the queue it left has drained.
  std::optional<base::MonoTime> draining_since_;
  bool drain_seen_falling_ = false;
  std::optional<double> loss_fraction_;
};

}  // namespace fernlight::webrtc
