// What a viewer's RTCP says to the sender, sorted for the stages that act on it:
// reception reports, NACKs, key-frame requests, REMB and transport-wide feedback,
// and the transport-wide feedback read out as one arrival per packet, with the
// 16-bit sequence numbers and 24-bit reference times unwrapped so that wraps and
// reordered packets keep their order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/clock.h"
#include "internal/webrtc/rtp/rtcp.h"

namespace fernlight::webrtc {

// Unwraps a counter of `Bits` bits into a 64-bit one, taking each value as the one
// nearest the value before it (so a step back of less than half the range is a
// reordered value, not a wrap forward).
template <int Bits>
class Unwrapper {
 public:
  static_assert(Bits > 0 && Bits < 63);
  std::int64_t Unwrap(std::uint64_t value) {
    constexpr std::uint64_t kMask = (std::uint64_t{1} << Bits) - 1;
    constexpr std::int64_t kHalf = std::int64_t{1} << (Bits - 1);
    value &= kMask;
    if (!last_) {
      last_ = static_cast<std::int64_t>(value);
      return *last_;
    }
    std::int64_t step = static_cast<std::int64_t>((value - static_cast<std::uint64_t>(*last_)) & kMask);
    if (step >= kHalf) step -= kHalf * 2;
    *last_ += step;
    return *last_;
  }

 private:
  std::optional<std::int64_t> last_;
};
using SequenceUnwrapper = Unwrapper<16>;

// One packet that transport-wide feedback reports on.
struct PacketArrival {
  std::int64_t sequence = 0;  // unwrapped transport-wide sequence number
  // When it arrived on the receiver's clock (reference time and deltas; only
  // differences between arrivals mean anything); none when it did not arrive.
  std::optional<base::Duration> arrival;
  friend bool operator==(const PacketArrival&, const PacketArrival&) = default;
};

// Reads transport-wide feedback packets in the order they came; one per connection.
class FeedbackReader {
 public:
  std::vector<PacketArrival> Arrivals(const TransportFeedback& feedback);

 private:
  SequenceUnwrapper sequences_;
  Unwrapper<24> references_;
};

inline constexpr base::Duration kFeedbackReferenceUnit = std::chrono::milliseconds(64);
inline constexpr base::Duration kFeedbackDeltaUnit = std::chrono::microseconds(250);

// One compound RTCP datagram's packets, sorted by what is done with them; packets
// of other kinds are left out.
struct SortedFeedback {
  std::vector<ReportBlock> reports;  // of sender and receiver reports, in order
  std::vector<GenericNack> nacks;
  bool key_frame = false;             // a picture-loss indication or full intra request came
  std::optional<std::uint64_t> remb;  // the last REMB's bits per second
  std::vector<TransportFeedback> transport;
};
SortedFeedback SortFeedback(std::span<const RtcpPacket> packets);

}  // namespace fernlight::webrtc
