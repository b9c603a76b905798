// A link's narrowest hop, for tests of what follows its rate: packets wait in
// one queue that drains a fixed number of bytes a second, a packet that finds
// more than the queue's limit waiting is dropped (a router's tail drop, as tc's
// tbf does), and each packet that leaves arrives a fixed delay later. Time is
// passed in, so a test runs it on its own clock; one caller at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "internal/base/clock.h"

namespace fernlight::rtc::testing {

class FakeBottleneck {
 public:
  FakeBottleneck(std::int64_t bytesPerSecond, std::size_t queueBytes, base::Duration delay)
      : rate_(bytesPerSecond), limit_(queueBytes), delay_(delay) {}

  // A packet of this many bytes sent at now: when it arrives, or none when the
  // queue had no room for it.
  std::optional<base::MonoTime> Send(std::size_t bytes, base::MonoTime now) {
    ++sent_;
    if (Queued(now) + bytes > limit_) {
      ++dropped_;
      return std::nullopt;
    }
    free_ = std::max(free_, now) + drain(bytes);
    return free_ + delay_;
  }
  // What waits at now.
  std::size_t Queued(base::MonoTime now) const {
    if (free_ <= now) return 0;
    return static_cast<std::size_t>(double((free_ - now).count()) * double(rate_) / 1e9);
  }
  // How long a packet sent now waits before it leaves.
  base::Duration Wait(base::MonoTime now) const { return free_ > now ? free_ - now : base::Duration::zero(); }
  base::Duration Delay() const { return delay_; }
  std::int64_t Rate() const { return rate_; }
  std::uint64_t Sent() const { return sent_; }
  std::uint64_t Dropped() const { return dropped_; }

 private:
  base::Duration drain(std::size_t bytes) const {
    return base::Duration(static_cast<std::int64_t>(double(bytes) * 1e9 / double(rate_)));
  }

  std::int64_t rate_;
  std::size_t limit_;
  base::Duration delay_;
  base::MonoTime free_{};  // when what waits has left
  std::uint64_t sent_ = 0, dropped_ = 0;
};

}  // namespace fernlight::rtc::testing
