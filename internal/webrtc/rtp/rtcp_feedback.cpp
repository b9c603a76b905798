#include "internal/webrtc/rtp/rtcp_feedback.h"

#include <type_traits>

namespace fernlight::webrtc {

std::vector<PacketArrival> FeedbackReader::Arrivals(const TransportFeedback& feedback) {
  std::vector<PacketArrival> out;
  out.reserve(feedback.statuses.size());
  const std::int64_t base = sequences_.Unwrap(feedback.base_sequence);
  // The reference time is a signed 24-bit field; unwrapping its bits keeps a
  // receiver clock that runs past the field's range going forward.
  base::Duration at = references_.Unwrap(static_cast<std::uint32_t>(feedback.reference_time)) * kFeedbackReferenceUnit;
  std::size_t d = 0;
  for (std::size_t i = 0; i < feedback.statuses.size(); ++i) {
    PacketArrival a{base + static_cast<std::int64_t>(i), std::nullopt};
    if (feedback.statuses[i] != PacketStatus::kNotReceived && d < feedback.deltas.size()) {
      at += feedback.deltas[d++] * kFeedbackDeltaUnit;
      a.arrival = at;
    }
    out.push_back(a);
  }
  return out;
}

SortedFeedback SortFeedback(std::span<const RtcpPacket> packets) {
  SortedFeedback out;
  for (const RtcpPacket& p : packets) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, SenderReport> || std::is_same_v<T, ReceiverReport>) {
            out.reports.insert(out.reports.end(), v.reports.begin(), v.reports.end());
          } else if constexpr (std::is_same_v<T, GenericNack>) {
            out.nacks.push_back(v);
          } else if constexpr (std::is_same_v<T, PictureLossIndication> || std::is_same_v<T, FullIntraRequest>) {
            out.key_frame = true;
          } else if constexpr (std::is_same_v<T, Remb>) {
            out.remb = v.bitrate;
          } else if constexpr (std::is_same_v<T, TransportFeedback>) {
            out.transport.push_back(v);
          }
        },
        p);
  }
  return out;
}

}  // namespace fernlight::webrtc
