// Retransmission on a viewer's generic NACK (RFC 4585): a history of the packets we
// sent, kept for a span of time rather than a count (so a burst of a large key
// frame is kept whole and a still screen keeps little), and the responder that
// answers a NACK with the named packets from it. The packets come back as they
// were before SRTP; they are protected again with the same index, which the SRTP
// session allows (allow_repeat_tx). Resending is bounded by a byte budget per
// window, and a packet is not resent again within about one round trip, since the
// viewer asks again until it has it.
//
// Sans I/O: time is passed in; not thread-safe (the connection's owner serialises
// calls).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/clock.h"
#include "internal/webrtc/api/connection_types.h"
#include "internal/webrtc/rtp/rtcp.h"
#include "internal/webrtc/rtp/rtp_packet.h"

namespace fernlight::webrtc {

class SendHistory {
 public:
  struct Entry {
    std::uint16_t sequence = 0;
    base::MonoTime sent{};
    std::optional<base::MonoTime> resent;  // the last retransmission
    // The whole RTP packet before SRTP, in the history's own storage: valid until
    // the next Put.
    std::span<const std::uint8_t> packet;
  };

  // A second at the estimator's highest rate (40 Mbit/s, 5 MB) fits a source's
  // bytes; above that (a flood) a source keeps its newest packets up to them.
  static constexpr std::size_t kKeepBytes = 8 << 20;

  explicit SendHistory(base::Duration keep, std::size_t keep_bytes = kKeepBytes)
      : keep_(keep), keepBytes_(keep_bytes) {}

  // Keeps a copy of an outgoing RTP packet and lets go of what is older than the
  // span. A packet that is not newer than the last one kept for its SSRC (a
  // retransmission going out again) or that does not read as RTP is not kept.
  void Put(std::span<const std::uint8_t> packet, base::MonoTime now);
  // The same for a packet not written yet: its header and payload as they will go.
  void Put(const RtpHeader& header, std::span<const std::uint8_t> payload, base::MonoTime now);
  Entry* Find(std::uint32_t ssrc, std::uint16_t sequence);
  // Packets kept, over all sources.
  std::size_t Size() const;
  std::size_t Bytes() const { return bytes_; }

 private:
  // A source's packets, oldest first: their entries in a ring of slots, and their
  // bytes one after the other in a ring of storage, wrapping at its end, that
  // expired packets leave to the next ones. So a steady stream allocates nothing,
  // and a growing one only when the storage doubles (up to keep_bytes). The
  // slots grow when full and halve when mostly empty; the storage is kept.
  struct ring {
    std::vector<Entry> slots;  // a power of two of them, or none
    std::size_t head = 0;      // the oldest packet's slot
    std::size_t count = 0;
    std::unique_ptr<std::uint8_t[]> storage;
    std::size_t capacity = 0;
    Entry& at(std::size_t i) { return slots[(head + i) & (slots.size() - 1)]; }
    void resize(std::size_t size);
    std::size_t offset(const Entry& e) const { return static_cast<std::size_t>(e.packet.data() - storage.get()); }
    // Where n bytes go after the newest packet without touching the oldest; null
    // when they do not fit.
    std::uint8_t* room(std::size_t n);
    // The storage at least that large, the packets moved to its start in order.
    void grow(std::size_t size);
  };
  // The room for a new packet of size bytes, its entry made; empty when it is not
  // kept.
  std::span<std::uint8_t> push(std::uint32_t ssrc, std::uint16_t sequence, std::size_t size, base::MonoTime now);
  void expire(base::MonoTime now);
  void dropOldest(ring& r);

  base::Duration keep_;
  std::size_t keepBytes_;
  std::map<std::uint32_t, ring> sources_;  // by SSRC
  std::size_t bytes_ = 0;
};

struct NackResponderConfig {
  base::Duration keep = std::chrono::seconds(1);     // how long sent packets are kept
  std::size_t keep_bytes = SendHistory::kKeepBytes;  // and the most a source keeps
  base::Duration budget_window = std::chrono::seconds(1);
  std::size_t budget_bytes = 500'000;  // resent bytes allowed per window
  // Taken as the round trip until one is known.
  base::Duration initial_rtt = std::chrono::milliseconds(100);
};

class NackResponder {
 public:
  explicit NackResponder(const NackResponderConfig& config = {});

  // Every outgoing RTP packet, before SRTP.
  void OnOutgoingRtp(std::span<const std::uint8_t> packet, base::MonoTime now) { history_.Put(packet, now); }
  // The same for a packet not written yet.
  void OnOutgoingRtp(const RtpHeader& header, std::span<const std::uint8_t> payload, base::MonoTime now) {
    history_.Put(header, payload, now);
  }
  // The packets to send again, in the order the NACK names them.
  std::vector<std::vector<std::uint8_t>> OnNack(const GenericNack& nack, base::MonoTime now);
  void OnRoundTrip(base::Duration rtt);
  // Lets the budget follow the bandwidth estimate.
  void SetBudget(std::size_t bytes_per_window) { config_.budget_bytes = bytes_per_window; }

  const NackCounts& Counts() const { return counts_; }
  const SendHistory& History() const { return history_; }

 private:
  NackResponderConfig config_;
  SendHistory history_;
  base::Duration rtt_;
  std::deque<std::pair<base::MonoTime, std::size_t>> spent_;  // resends inside the window
  std::size_t spent_bytes_ = 0;
  NackCounts counts_;
};

}  // namespace fernlight::webrtc
