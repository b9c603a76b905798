// One stage of a connection's RTP/RTCP processing chain, sans I/O. Every outgoing
// RTP packet passes the stages in order, just before SRTP protects it, with the
// time it is sent; every RTCP compound packet that arrives is offered to each
// stage once it is decrypted. A stage may have a deadline of its own, and packets
// of its own to send (RTCP it made, RTP it sends again), which the connection
// protects and sends as they are.
//
// Called by the connection's one owner only, like the connection itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/clock.h"
#include "internal/webrtc/rtp/rtcp.h"
#include "internal/webrtc/rtp/rtp_packet.h"

namespace fernlight::webrtc {

// A packet a stage wants sent: plain RTP or RTCP bytes.
struct StagePacket {
  bool rtcp = true;
  std::vector<std::uint8_t> bytes;
};

class RtpStage {
 public:
  virtual ~RtpStage() = default;
  // An outgoing packet about to be protected: the stage may change its header
  // (set an extension) but not its payload.
  virtual void OnOutgoingRtp(RtpHeader& header, std::span<const std::uint8_t> payload, base::MonoTime now) {
    (void)header, (void)payload, (void)now;
  }
  // A decrypted RTCP compound packet and the packets of it that could be read.
  virtual void OnIncomingRtcp(std::span<const std::uint8_t> compound, std::span<const RtcpPacket> packets,
                              base::MonoTime now) {
    (void)compound, (void)packets, (void)now;
  }
  virtual void OnTimeout(base::MonoTime now) { (void)now; }
  virtual std::optional<base::MonoTime> NextDeadline() const { return std::nullopt; }
  virtual std::optional<StagePacket> PollOutgoing() { return std::nullopt; }
};

}  // namespace fernlight::webrtc
