// Transport-wide sequence numbers (draft-holmer-rmcat-transport-wide-cc-extensions-01):
// one counter for every packet the connection sends, video and sound alike, written
// into each packet's header extension just before SRTP, with the time the packet
// left and its size kept for the bandwidth estimator, which joins them with the
// viewer's feedback. A retransmission goes out under a new number, as the viewer
// sees it as a packet of its own.
//
// Sans I/O: time is passed in; not thread-safe (the connection's owner serialises
// calls).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/clock.h"
#include "internal/webrtc/rtp/bandwidth_estimator.h"
#include "internal/webrtc/rtp/rtcp_feedback.h"
#include "internal/webrtc/rtp/rtp_packet.h"

namespace fernlight::webrtc {

struct TransportSequencerConfig {
  std::uint16_t first_sequence = 0;
  // How long a packet's record waits for feedback about it.
  base::Duration keep = std::chrono::seconds(5);
  // Bytes a packet gains after this stage (the SRTP authentication tag).
  std::size_t overhead = 10;
};

class TransportSequencer {
 public:
  explicit TransportSequencer(const TransportSequencerConfig& config = {});

  // Packets of this SSRC carry the transport-wide sequence number in the element
  // with this id (as the answer negotiated for the track's media section).
  void AddSource(std::uint32_t ssrc, std::uint8_t extension_id);

  // Writes the next number into the packet's element, which the packet must
  // already have (two bytes), and records it. False, leaving the packet as it is
  // and using no number, for a packet of another source, without the element, or
  // that does not read as RTP.
  bool OnOutgoingRtp(std::span<std::uint8_t> packet, base::MonoTime now);
  // The same for a packet not written yet: sets (or adds) the element in the
  // header of a packet of a known source, whose payload and padding come to
  // payload_bytes. False, using no number, for a packet of another source.
  bool OnOutgoingRtp(RtpHeader& header, std::size_t payload_bytes, base::MonoTime now);

  // Feedback's packets joined with their records; packets we have no record of
  // (never sent, or longer ago than the records are kept) are left out.
  std::vector<PacketResult> Results(std::span<const PacketArrival> arrivals) const;

  std::uint16_t NextSequence() const { return static_cast<std::uint16_t>(next_); }
  std::size_t Records() const { return records_.size(); }

 private:
  struct Record {
    base::MonoTime sent;
    std::size_t size;
  };

  void record(std::size_t bytes, base::MonoTime now);

  TransportSequencerConfig config_;
  std::map<std::uint32_t, std::uint8_t> extension_ids_;
  std::int64_t next_;           // unwrapped; its low 16 bits go on the wire
  std::deque<Record> records_;  // for sequence numbers next_ - records_.size() on
};

}  // namespace fernlight::webrtc
