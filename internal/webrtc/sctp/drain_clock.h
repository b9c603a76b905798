// The time in which a link was kept busy, and what it carried in that time,
// from looks at what waits on it (what is not acknowledged yet included) and at
// what its far end has acknowledged, all told.
//
// Little waiting (less than kMinBusy: the small texts of a round trip, the last
// packets of a message) is not busy: a 30-byte text waits a whole round trip for
// its acknowledgement while the link carries nothing, and a rate measured over
// that time is the texts' own rate, not the link's. A stretch with more waiting
// counts from its first acknowledgement on, not from its first byte: until then
// its bytes were on their way, and a message sent alone would be measured at
// size / (size / rate + round trip). A stretch that sees no acknowledgement for
// kSilentStretch counts from its start: a link that carries nothing while it
// has work is busy at a rate of 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "internal/base/clock.h"

namespace fernlight::webrtc {

class DrainClock {
 public:
  static constexpr std::size_t kMinBusy = 8 * 1024;
  static constexpr base::Duration kSilentStretch = std::chrono::seconds(1);

  void Look(base::MonoTime now, std::uint64_t acknowledged, std::size_t waiting) {
    // A link's counts never go back; one that does (a new connection) starts anew.
    if (last_ && acknowledged >= acked_ && now >= *last_ && waiting_ >= kMinBusy) {
      const std::uint64_t got = acknowledged - acked_;
      if (counting_) {
        busy_ += now - *last_;
        carried_ += got;
      } else if (got > 0) {
        counting_ = true;
      } else if (now - stretch_ >= kSilentStretch) {
        counting_ = true;
        busy_ += now - stretch_;
      }
    }
    if (waiting < kMinBusy) {
      counting_ = false;
    } else if (!last_ || waiting_ < kMinBusy) {
      stretch_ = now;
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
  base::MonoTime stretch_{};
  bool counting_ = false;
  base::Duration busy_{0};
  std::uint64_t carried_ = 0;
};

}  // namespace fernlight::webrtc
