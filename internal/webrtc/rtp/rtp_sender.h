// Sending state of one local track: its SSRC and payload type, the sequence numbers,
// and the counts and last send time from which sender reports are made (RFC 3550
// section 6.4.1). Not thread-safe: the track's owner serialises calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/webrtc/rtp/rtcp.h"
#include "internal/webrtc/rtp/rtp_packet.h"

namespace fernlight::webrtc {

inline constexpr std::uint32_t kVideoClockRate = 90'000;
inline constexpr std::uint32_t kOpusClockRate = 48'000;

struct RtpSenderConfig {
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 0;
  std::uint32_t clock_rate = kVideoClockRate;
  std::uint16_t first_sequence = 0;
  // Where NextSampleTimestamp starts.
  std::uint32_t first_timestamp = 0;
};

class RtpSender {
 public:
  explicit RtpSender(const RtpSenderConfig& config);

  std::uint32_t Ssrc() const { return config_.ssrc; }
  std::uint8_t PayloadType() const { return config_.payload_type; }
  std::uint32_t ClockRate() const { return config_.clock_rate; }
  std::uint16_t NextSequence() const { return sequence_; }

  // The header of the next packet (the track's SSRC and payload type), taking the
  // next sequence number; they wrap at 16 bits.
  RtpHeader NextHeader(std::uint32_t timestamp, bool marker);
  // Counts a packet as sent, for the sender report: payload bytes only, as the
  // report's octet count wants.
  void OnSent(std::uint32_t timestamp, std::size_t payload_bytes, base::MonoTime now);
  // Writes the next packet into out and counts it; the sequence number is used only
  // when the packet was written.
  base::Result<std::size_t> Write(std::uint32_t timestamp, bool marker, std::span<const std::uint8_t> payload,
                                  const RtpExtensions& extensions, std::span<std::uint8_t> out, base::MonoTime now);

  // For sampled sound: the timestamp of a sample lasting d, after which the clock
  // moves on by d at the clock rate (960 for 20 ms at 48 kHz). Fractions of a tick
  // carry over to the next sample instead of being lost.
  std::uint32_t NextSampleTimestamp(base::Duration d);

  bool HasSent() const { return sent_; }
  std::uint32_t PacketCount() const { return packets_; }
  std::uint32_t OctetCount() const { return octets_; }

  // The sender report as of now: wall is the NTP time, and the RTP timestamp is the
  // last sent packet's moved on by the time since it at the clock rate. None before
  // the first packet.
  std::optional<SenderReport> Report(base::SysTime wall, base::MonoTime now) const;

 private:
  RtpSenderConfig config_;
  std::uint16_t sequence_;
  std::uint32_t sample_timestamp_;
  std::int64_t sample_remainder_ = 0;  // tick fractions, in nanoseconds × clock rate
  bool sent_ = false;
  std::uint32_t packets_ = 0;
  std::uint32_t octets_ = 0;
  std::uint32_t last_timestamp_ = 0;
  base::MonoTime last_sent_{};
};

}  // namespace fernlight::webrtc
