// The time in which a link was kept busy, and what it carried in that time,
// from looks at what waits on it (what is not acknowledged yet included) and at
// what its far end has acknowledged, all told.
//
// While a link is busy its acknowledgements come back as fast as it carries
// the bytes: the busy time is the time from one acknowledgement to the next
// while that many bytes came in them, more than a few small texts waited
// (kMinBusy) and they came soon (within kMaxAckGap, or twice what that many
// bytes take at the rate measured so far). So a 30-byte text waiting a round
// trip for its acknowledgement counts for nothing, neither do the round trips
// in which a message's first bytes are on their way or in which the sender had
// nothing more (a message sent alone is not measured at size / (size / rate +
// round trip)), nor a far end's delayed acknowledgement. A link that
// acknowledges nothing for kSilentStretch while it has work is busy from then
// on, carrying nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "internal/base/clock.h"

namespace fernlight::webrtc {

class DrainClock {
 public:
  static constexpr std::size_t kMinBusy = 8 * 1024;
  // Less than this in one acknowledgement is the small texts' alone.
  static constexpr std::size_t kMinAck = 512;
  static constexpr base::Duration kMaxAckGap = std::chrono::milliseconds(50);
  static constexpr base::Duration kSilentStretch = std::chrono::seconds(1);

  void Look(base::MonoTime now, std::uint64_t acknowledged, std::size_t waiting) {
    // A link's counts never go back; one that does (a new connection) starts anew.
    if (!last_ || acknowledged < acked_ || now < *last_) {
      last_ = lastAck_ = quietFrom_ = now;
      acked_ = ackedAtAck_ = acknowledged;
      waiting_ = waitingAtAck_ = waiting;
      return;
    }
    if (acknowledged > acked_) {
      const base::Duration gap = now - lastAck_;
      const std::uint64_t got = acknowledged - ackedAtAck_;
      base::Duration soon = kMaxAckGap;
      if (carried_ > 0 && busy_ > base::Duration::zero()) {
        soon = std::max(soon, busy_ * 2 * static_cast<std::int64_t>(got) / static_cast<std::int64_t>(carried_));
      }
      if (waitingAtAck_ >= kMinBusy && got >= kMinAck && gap <= soon) {
        busy_ += gap;
        carried_ += got;
      }
      lastAck_ = quietFrom_ = now;
      ackedAtAck_ = acknowledged;
      waitingAtAck_ = waiting;
    } else if (waiting_ >= kMinBusy && waiting >= kMinBusy) {
      // Past the first quiet stretch, the time since the last look counts.
      if (now - quietFrom_ >= kSilentStretch) busy_ += now - std::max(*last_, quietFrom_ + kSilentStretch);
    } else if (waiting >= kMinBusy) {
      quietFrom_ = now;
    }
    last_ = now;
    acked_ = acknowledged;
    waiting_ = waiting;
  }
  // Time the link was busy, and the bytes acknowledged in that time, all told.
  base::Duration Busy() const { return busy_; }
  std::uint64_t Carried() const { return carried_; }

 private:
  std::optional<base::MonoTime> last_;
  base::MonoTime lastAck_{}, quietFrom_{};
  std::uint64_t acked_ = 0, ackedAtAck_ = 0;
  std::size_t waiting_ = 0, waitingAtAck_ = 0;
  base::Duration busy_{0};
  std::uint64_t carried_ = 0;
};

}  // namespace fernlight::webrtc
