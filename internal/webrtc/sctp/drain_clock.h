// The time in which a link was kept busy, and what it carried in that time,
// from looks at what waits on it (what is not acknowledged yet included) and at
// what its far end has acknowledged, all told.
//
// The link is busy while more waits than a round trip of what it carries (the
// bytes on their way there and back as acknowledgements; at least kMinBusy,
// more than the small texts of a round trip): its own queue then has bytes, so
// what is acknowledged in that time is what it carries, however the
// acknowledgements bunch up on the way back. A 30-byte text waiting a round
// trip for its acknowledgement is no work, and the tail of a message, a round
// trip of its bytes coming back acknowledged, is not counted either. A busy
// stretch counts from the first acknowledgement of what was handed over since
// it began, not from its first byte: until then the bytes are on their way,
// and the acknowledgements of what went before (texts, the end of an earlier
// message) say nothing of them. A stretch that sees none for kSilentStretch
// counts from then on, carrying nothing.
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
  static constexpr base::Duration kSilentStretch = std::chrono::seconds(1);
  // The rate a round trip's bytes are reckoned at is measured over this much
  // busy time.
  static constexpr base::Duration kRateSpan = std::chrono::milliseconds(250);

  // roundTrip: the least round trip known (0 when none).
  void Look(base::MonoTime now, std::uint64_t acknowledged, std::size_t waiting, base::Duration roundTrip) {
    // A link's counts never go back; one that does (a new connection) starts anew.
    if (last_ && (acknowledged < acked_ || now < *last_)) *this = DrainClock();
    if (last_ && waiting_ >= threshold_) {
      if (counting_) {
        busy_ += now - *last_;
        carried_ += acknowledged - acked_;
      } else if (acknowledged > mark_ || now - stretch_ >= kSilentStretch) {
        counting_ = true;  // from this look on
      }
    }
    const std::size_t before = threshold_;
    const double inFlight = rate_ * std::chrono::duration<double>(roundTrip).count();
    threshold_ = std::max(kMinBusy, static_cast<std::size_t>(inFlight));
    if (waiting < threshold_) {
      counting_ = false;
    } else if (!last_ || waiting_ < before) {
      // A stretch begins: what was handed over before it is acknowledged first.
      stretch_ = now;
      mark_ = last_ ? acked_ + waiting_ : acknowledged;
      counting_ = false;
    }
    if (busy_ - rateBusy_ >= kRateSpan) {
      rate_ = double(carried_ - rateCarried_) / std::chrono::duration<double>(busy_ - rateBusy_).count();
      rateBusy_ = busy_;
      rateCarried_ = carried_;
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
  std::uint64_t acked_ = 0;
  std::size_t waiting_ = 0;
  std::size_t threshold_ = kMinBusy;
  base::MonoTime stretch_{};
  std::uint64_t mark_ = 0;  // what had been handed over when the stretch began
  bool counting_ = false;
  base::Duration busy_{0};
  std::uint64_t carried_ = 0;
  double rate_ = 0;  // bytes a second, lately
  base::Duration rateBusy_{0};
  std::uint64_t rateCarried_ = 0;
};

}  // namespace fernlight::webrtc
