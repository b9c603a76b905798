// A data channel's far end that takes a fixed number of bytes a second of a
// test's own clock, behind a round trip (none by default): what was handed to
// it crosses in order, as fast as the rate lets it, arrives half a round trip
// after its last byte crossed and is acknowledged a whole round trip after it
// crossed (in two packets' bytes at a time). Each message's arrival is kept
// with the time it was handed over and the time it arrived. What waits is what is not acknowledged yet, and the
// link's busy time is counted as the association counts it (DrainClock), with
// a look every millisecond. Thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/fake_clock.h"
#include "internal/rtc/viewer_link.h"
#include "internal/webrtc/sctp/drain_clock.h"

namespace fernlight::rtc::testing {

class DrainedChannel {
 public:
  struct Arrival {
    std::string what;
    base::MonoTime sent, at;
  };

  DrainedChannel(std::shared_ptr<base::FakeClock> clock, std::int64_t bytesPerSecond,
                 base::Duration roundTrip = base::Duration::zero())
      : clock_(std::move(clock)), rate_(bytesPerSecond), roundTrip_(roundTrip), last_(clock_->Monotonic()) {
    crossed_.push_back({last_, 0});
  }

  // From now on; 0 stops the drain.
  void SetRate(std::int64_t bytesPerSecond) {
    std::lock_guard lock(mu_);
    advance();
    rate_ = bytesPerSecond;
  }
  void Take(std::string what, std::size_t bytes) {
    std::lock_guard lock(mu_);
    advance();
    given_ += bytes;
    queue_.push_back({std::move(what), bytes, clock_->Monotonic()});
    look();
  }
  // What has not been acknowledged by now.
  std::size_t Waiting() {
    std::lock_guard lock(mu_);
    advance();
    return static_cast<std::size_t>(given_ - acked_);
  }
  // The bytes acknowledged, the busy time, what waits and what was carried.
  ChannelDrain Drain() {
    std::lock_guard lock(mu_);
    advance();
    return {acked_, busy_.Busy(), static_cast<std::size_t>(given_ - acked_), busy_.Carried()};
  }
  // What arrived since the last call.
  std::vector<Arrival> Arrived() {
    std::lock_guard lock(mu_);
    advance();
    std::vector<Arrival> out;
    const base::MonoTime now = clock_->Monotonic();
    while (!onTheWay_.empty() && onTheWay_.front().at <= now) {
      out.push_back(std::move(onTheWay_.front()));
      onTheWay_.pop_front();
    }
    return out;
  }
  base::Duration RoundTrip() const { return roundTrip_; }

 private:
  struct pending {
    std::string what;
    std::size_t left;
    base::MonoTime sent;
  };
  struct mark {
    base::MonoTime at;
    std::uint64_t crossed;  // all told, by then
  };

  // The association looks at every packet that comes in.
  void advance() {
    const base::MonoTime now = clock_->Monotonic();
    while (lookAt_ + kLookEvery < now) {
      lookAt_ += kLookEvery;
      advanceTo(lookAt_);
    }
    lookAt_ = std::max(lookAt_, now);
    advanceTo(now);
  }
  void advanceTo(base::MonoTime now) {
    base::MonoTime at = last_;
    last_ = now;
    if (!queue_.empty() && rate_ > 0) {
      while (!queue_.empty()) {
        pending& p = queue_.front();
        const auto need = base::Duration(static_cast<std::int64_t>(double(p.left) * 1e9 / double(rate_)));
        if (at + need > now) {
          const auto part =
              std::min(static_cast<std::size_t>(double((now - at).count()) * double(rate_) / 1e9), p.left);
          p.left -= part;
          crossedAll_ += part;
          // The part of a byte not crossed yet counts from here.
          last_ = at + base::Duration(static_cast<std::int64_t>(double(part) * 1e9 / double(rate_)));
          crossed_.push_back({last_, crossedAll_});
          break;
        }
        at += need;
        crossedAll_ += p.left;
        crossed_.push_back({at, crossedAll_});
        onTheWay_.push_back({std::move(p.what), p.sent, std::max(at, p.sent) + roundTrip_ / 2});
        queue_.pop_front();
      }
    }
    if (queue_.empty() || rate_ <= 0) crossed_.push_back({now, crossedAll_});
    // Acknowledged: what had crossed a round trip ago, between two marks.
    const base::MonoTime back = now - roundTrip_;
    while (crossed_.size() > 1 && crossed_[1].at <= back) crossed_.pop_front();
    std::uint64_t acked = crossed_.front().crossed;
    if (crossed_.size() > 1 && back > crossed_[0].at) {
      const mark& a = crossed_[0];
      const mark& b = crossed_[1];
      const double part = double((back - a.at).count()) / double((b.at - a.at).count());
      acked += static_cast<std::uint64_t>(part * double(b.crossed - a.crossed));
    }
    // Acknowledged in packets, two at a time, as SCTP does, and what crossed
    // last before the link ran out of work, at once.
    if (acked < crossedAll_ || !queue_.empty()) acked -= acked % kAckEvery;
    acked_ = std::max(acked_, acked);
    busy_.Look(now, acked_, static_cast<std::size_t>(given_ - acked_), roundTrip_);
  }
  void look() { busy_.Look(clock_->Monotonic(), acked_, static_cast<std::size_t>(given_ - acked_), roundTrip_); }

  static constexpr base::Duration kLookEvery = std::chrono::milliseconds(1);
  static constexpr std::uint64_t kAckEvery = 2 * 1200;

  const std::shared_ptr<base::FakeClock> clock_;
  std::mutex mu_;
  std::int64_t rate_;
  const base::Duration roundTrip_;
  base::MonoTime last_;
  base::MonoTime lookAt_ = last_;
  std::uint64_t given_ = 0, crossedAll_ = 0, acked_ = 0;
  std::deque<mark> crossed_;
  webrtc::DrainClock busy_;
  std::deque<pending> queue_;
  std::deque<Arrival> onTheWay_;
};

}  // namespace fernlight::rtc::testing
