// The peer connection's own types, as its users see them: the connection's state,
// signalled candidates, tracks and their RTP batches, the counters and link
// figures, and the data channels' drain. The stack's layers define their work in
// these terms, and this header includes none of them and no socket library, so a
// user of the connection sees the stack only through its top.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"

namespace fernlight::webrtc {

enum class PeerConnectionState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view PeerConnectionStateName(PeerConnectionState s);

enum class CandidateType { kHost, kServerReflexive, kPeerReflexive, kRelay };
// "host", "srflx", "prflx", "relay".
std::string_view CandidateTypeName(CandidateType t);

// A candidate as signalling carries it.
struct IceCandidateInit {
  std::string candidate;  // "candidate:..."
  std::string sdp_mid;
  std::uint16_t sdp_mline_index = 0;
};

enum class TrackKind { kVideo, kAudio };

// A base: a local socket or a TURN allocation that datagrams leave through.
using BaseId = std::uint32_t;

// An IPv4 or IPv6 address and port in the network's byte order, as the core
// records where a batch's datagrams go; the socket layer reads it back.
struct DatagramAddress {
  std::array<std::uint8_t, 16> address{};  // IPv4 in the first four bytes
  std::uint16_t port = 0;
  bool v6 = false;
  friend bool operator==(const DatagramAddress&, const DatagramAddress&) = default;
};

// An access unit's RTP packets in one buffer, each payload with room before it for
// the header and after it for SRTP's trailer, so that the connection writes the
// header and seals each packet in place, and the sealed datagrams go to the
// socket from there: the payload's copy into the batch is its only copy on the
// way to the wire.
class RtpBatch {
 public:
  static constexpr std::size_t kHeadroom = 64;   // the header: fixed part and extensions
  static constexpr std::size_t kTailroom = 144;  // SRTP's largest trailer
  struct Packet {
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    bool marker = false;
    std::size_t offset = 0;  // the payload's, in Bytes()
    std::size_t size = 0;
  };
  void Add(std::uint16_t sequence, std::uint32_t timestamp, bool marker, std::span<const std::uint8_t> payload);
  // Room for that many packets with that many payload bytes in all, so that the
  // adds that follow do not grow the buffer (and copy it) on the way.
  void Reserve(std::size_t packets, std::size_t payload_bytes);
  // Empties the batch and keeps its storage for the next access unit.
  void Clear();
  // The bytes the batch holds room for, whatever it holds now.
  std::size_t Capacity() const { return bytes_.capacity(); }
  std::span<const Packet> Packets() const { return packets_; }
  std::vector<std::uint8_t>& Bytes() { return bytes_; }
  bool Empty() const { return packets_.empty(); }

  // What the connection sealed, to send from here: every datagram from one base
  // to one address.
  struct Datagram {
    std::size_t offset = 0;  // in Bytes()
    std::size_t size = 0;
  };
  std::span<const Datagram> Datagrams() const { return datagrams_; }
  std::span<const std::uint8_t> DatagramBytes(const Datagram& d) const { return {bytes_.data() + d.offset, d.size}; }
  BaseId DatagramBase() const { return base_; }
  const DatagramAddress& DatagramTo() const { return to_; }
  void AddDatagram(BaseId base, const DatagramAddress& to, std::size_t offset, std::size_t size);

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<Packet> packets_;
  std::vector<Datagram> datagrams_;
  BaseId base_ = 0;
  DatagramAddress to_;
};

// What went wrong on the way, per connection, for the owner's logs.
struct ConnectionCounters {
  std::uint64_t send_errors = 0;          // datagrams the transport would not take
  std::uint64_t protect_failures = 0;     // RTP or RTCP that SRTP would not protect
  std::uint64_t unprotect_failures = 0;   // incoming SRTCP (or SRTP) that did not decrypt
  std::uint64_t undecodable_rtcp = 0;     // decrypted RTCP with no packet we could read
  std::uint64_t dropped_unconnected = 0;  // media written before SRTP was up
  std::uint64_t channel_send_errors = 0;  // data-channel messages the transport refused
  std::uint64_t rtp_send_failures = 0;    // RTP packets of a connected track that were not sent
};

// What the link report is made from.
struct LinkFigures {
  bool reported = false;                 // a reception report has come
  double loss = -1;                      // fraction lost of the latest reception report; -1 before one
  std::int32_t cumulative_lost = 0;      // of the latest reception report
  base::Duration rtt{};                  // latest round-trip time; 0 before one
  std::uint64_t reports = 0;             // reception report blocks read
  std::uint64_t transport_feedback = 0;  // transport-wide feedback packets read
  std::uint64_t nacks = 0;               // generic NACK packets read
  std::uint64_t key_frame_requests = 0;  // datagrams with a PLI or FIR
  std::int64_t remb = 0;                 // the latest REMB in bits per second; 0 before one
  friend bool operator==(const LinkFigures&, const LinkFigures&) = default;
};

struct NackCounts {
  std::uint64_t nacks = 0;        // NACK packets read
  std::uint64_t requested = 0;    // sequence numbers they named
  std::uint64_t resent = 0;       // packets handed back for resending
  std::uint64_t missing = 0;      // not (or no longer) in the history
  std::uint64_t too_soon = 0;     // resent less than a round trip before
  std::uint64_t over_budget = 0;  // refused for the byte budget
  friend bool operator==(const NackCounts&, const NackCounts&) = default;
};

// What the link report is made from, with the bandwidth estimate.
struct LinkStats {
  LinkFigures figures;
  std::int64_t estimate = 0;  // LinkEstimate of the figures and the estimator
  NackCounts resends;
  // The data channel's association's round trip, where there is one.
  std::optional<base::Duration> channel_rtt;
};

// What the association's data came to at one look: the bytes the far end has
// acknowledged, what still waits for that (in our queue, or in usrsctp's
// buffer unsent or unacknowledged), and the time in which the link was kept
// busy with the bytes acknowledged in that time (DrainClock), all told, as seen
// at each look.
struct SctpDrain {
  std::uint64_t acknowledged = 0;
  std::size_t waiting = 0;
  base::Duration busy{0};
  std::uint64_t carried = 0;
};

}  // namespace fernlight::webrtc
