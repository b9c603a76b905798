#include "internal/webrtc/rtp/rtp_sender.h"

#include <chrono>

namespace fernlight::webrtc {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Whole ticks in d at rate, and the rest in nanoseconds × rate; split by seconds so
// that long durations do not overflow.
std::int64_t ticks(base::Duration d, std::uint32_t rate, std::int64_t* rest) {
  const std::int64_t ns = d.count();
  const std::int64_t secs = ns / kNanosPerSecond;
  const std::int64_t frac = ns % kNanosPerSecond * rate;
  if (rest) *rest = frac % kNanosPerSecond;
  return secs * rate + frac / kNanosPerSecond;
}

}  // namespace

RtpSender::RtpSender(const RtpSenderConfig& config)
    : config_(config), sequence_(config.first_sequence), sample_timestamp_(config.first_timestamp) {}

RtpHeader RtpSender::NextHeader(std::uint32_t timestamp, bool marker) {
  RtpHeader h;
  h.marker = marker;
  h.payload_type = config_.payload_type;
  h.sequence_number = sequence_++;
  h.timestamp = timestamp;
  h.ssrc = config_.ssrc;
  return h;
}

void RtpSender::OnSent(std::uint32_t timestamp, std::size_t payload_bytes, base::MonoTime now) {
  sent_ = true;
  ++packets_;  // both counts wrap at 32 bits, as the report carries them
  octets_ += static_cast<std::uint32_t>(payload_bytes);
  last_timestamp_ = timestamp;
  last_sent_ = now;
}

base::Result<std::size_t> RtpSender::Write(std::uint32_t timestamp, bool marker, std::span<const std::uint8_t> payload,
                                           const RtpExtensions& extensions, std::span<std::uint8_t> out,
                                           base::MonoTime now) {
  RtpHeader h;
  h.marker = marker;
  h.payload_type = config_.payload_type;
  h.sequence_number = sequence_;
  h.timestamp = timestamp;
  h.ssrc = config_.ssrc;
  h.extensions = extensions;
  auto n = WriteRtp(h, payload, out);
  if (!n) return n;
  ++sequence_;
  OnSent(timestamp, payload.size(), now);
  return n;
}

std::uint32_t RtpSender::NextSampleTimestamp(base::Duration d) {
  const std::uint32_t ts = sample_timestamp_;
  if (d.count() <= 0) return ts;
  std::int64_t rest = 0;
  std::int64_t whole = ticks(d, config_.clock_rate, &rest);
  sample_remainder_ += rest;
  whole += sample_remainder_ / kNanosPerSecond;
  sample_remainder_ %= kNanosPerSecond;
  sample_timestamp_ = static_cast<std::uint32_t>(ts + static_cast<std::uint64_t>(whole));
  return ts;
}

std::optional<SenderReport> RtpSender::Report(base::SysTime wall, base::MonoTime now) const {
  if (!sent_) return std::nullopt;
  SenderReport sr;
  sr.ssrc = config_.ssrc;
  sr.ntp_time = NTPTime(wall);
  // Negative when now is before the last send (it never is, but the sum still wraps
  // the way RTP timestamps do).
  sr.rtp_timestamp = static_cast<std::uint32_t>(
      last_timestamp_ + static_cast<std::uint64_t>(ticks(now - last_sent_, config_.clock_rate, nullptr)));
  sr.packet_count = packets_;
  sr.octet_count = octets_;
  return sr;
}

}  // namespace fernlight::webrtc
