#include "internal/webrtc/rtp/transport_sequencer.h"

#include "internal/base/byte_order.h"

namespace fernlight::webrtc {

TransportSequencer::TransportSequencer(const TransportSequencerConfig& config)
    : config_(config), next_(config.first_sequence) {}

void TransportSequencer::AddSource(std::uint32_t ssrc, std::uint8_t extension_id) {
  extension_ids_[ssrc] = extension_id;
}

bool TransportSequencer::OnOutgoingRtp(std::span<std::uint8_t> packet, base::MonoTime now) {
  base::Result<RtpPacket> rtp = ParseRtp(packet);
  if (!rtp) return false;
  auto id = extension_ids_.find(rtp->ssrc);
  if (id == extension_ids_.end()) return false;
  std::optional<std::span<const std::uint8_t>> element = rtp->Extension(id->second);
  if (!element || element->size() != 2) return false;
  const auto at = static_cast<std::size_t>(element->data() - packet.data());
  base::byteorder::Put16(packet.data() + at, static_cast<std::uint16_t>(next_));
  record(packet.size(), now);
  return true;
}

bool TransportSequencer::OnOutgoingRtp(RtpHeader& header, std::size_t payload_bytes, base::MonoTime now) {
  auto id = extension_ids_.find(header.ssrc);
  if (id == extension_ids_.end()) return false;
  if (!header.extensions.SetTransportSequence(id->second, static_cast<std::uint16_t>(next_))) return false;
  record(header.Size() + payload_bytes, now);
  return true;
}

void TransportSequencer::record(std::size_t bytes, base::MonoTime now) {
  ++next_;
  while (!records_.empty() && now - records_.front().sent > config_.keep) records_.pop_front();
  records_.push_back(Record{now, bytes + config_.overhead});
}

std::vector<PacketResult> TransportSequencer::Results(std::span<const PacketArrival> arrivals) const {
  std::vector<PacketResult> out;
  out.reserve(arrivals.size());
  const std::int64_t first = next_ - static_cast<std::int64_t>(records_.size());
  for (const PacketArrival& a : arrivals) {
    // The feedback's reading of the number may have started elsewhere: take its
    // low 16 bits as the latest packet we sent with them.
    const auto wire = static_cast<std::uint16_t>(a.sequence);
    const std::int64_t seq = next_ - 1 - static_cast<std::uint16_t>(static_cast<std::uint16_t>(next_ - 1) - wire);
    if (seq < first || seq >= next_) continue;
    const Record& r = records_[static_cast<std::size_t>(seq - first)];
    out.push_back(PacketResult{seq, r.sent, r.size, a.arrival});
  }
  return out;
}

}  // namespace fernlight::webrtc
