#include "internal/webrtc/peer/h264_writer.h"

#include "internal/webrtc/rtp/h264_packetizer.h"
#include "internal/webrtc/rtp/rtcp.h"

namespace fernlight::webrtc {

H264Writer::H264Writer() : packetizer_(std::make_unique<H264Packetizer>()) {}
H264Writer::~H264Writer() = default;

std::size_t H264Writer::MaxPayload() const { return packetizer_->MaxPayload(); }

void H264Writer::Write(std::span<const std::uint8_t> accessUnit, std::uint16_t& sequence, std::uint32_t timestamp,
                       RtpBatch& batch) {
  packetizer_->Packetize(accessUnit, [&](std::span<const std::uint8_t> payload, bool last) {
    batch.Add(sequence++, timestamp, last, payload);
  });
}

std::uint64_t RtcpNtpTime(base::SysTime t) { return NTPTime(t); }

std::optional<base::Duration> RtcpRoundTrip(base::SysTime now, std::uint32_t lsr, std::uint32_t dlsr) {
  return ReportRoundTrip(now, lsr, dlsr);
}

}  // namespace fernlight::webrtc
