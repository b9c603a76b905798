// What a video track's writer needs of RTP, at the stack's top: an H.264 access
// unit cut into RTP payloads straight into one of the track's batches, and the
// RTCP clock figures (the NTP time sender reports carry, the round trip a
// reception report gives).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "internal/base/clock.h"
#include "internal/webrtc/api/connection_types.h"

namespace fernlight::webrtc {

class H264Packetizer;

// Keeps its scratch buffers between access units. Not thread-safe: one per track,
// under the writer's lock.
class H264Writer {
 public:
  H264Writer();
  ~H264Writer();
  H264Writer(const H264Writer&) = delete;
  H264Writer& operator=(const H264Writer&) = delete;

  // The largest payload of one packet.
  std::size_t MaxPayload() const;
  // The access unit's payloads added to batch at timestamp, numbered from
  // sequence on (which moves past them); the last one is marked.
  void Write(std::span<const std::uint8_t> accessUnit, std::uint16_t& sequence, std::uint32_t timestamp,
             RtpBatch& batch);

 private:
  std::unique_ptr<H264Packetizer> packetizer_;
};

// The 64-bit NTP time of t: seconds since 1900 above, the fraction below.
std::uint64_t RtcpNtpTime(base::SysTime t);
// The round-trip time from a reception report's LSR and DLSR at now; none when
// the report allows no figure.
std::optional<base::Duration> RtcpRoundTrip(base::SysTime now, std::uint32_t lsr, std::uint32_t dlsr);

}  // namespace fernlight::webrtc
