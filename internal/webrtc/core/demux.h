// What arrives on the one bundled transport, told apart by its first byte as
// RFC 7983 assigns the ranges, and RTP from RTCP on a muxed port (RFC 5761).
#pragma once

#include <cstdint>
#include <span>

namespace fernlight::webrtc {

enum class PacketClass {
  kUnknown,      // empty, or a first byte in no range below: dropped
  kStun,         // 0-3
  kZrtp,         // 16-19
  kDtls,         // 20-63
  kTurnChannel,  // 64-79
  kRtp,          // 128-191, payload type not in 64-95
  kRtcp,         // 128-191, payload type 64-95 (packet types 192-223)
};

// The range the first byte falls in; RTP and RTCP are not told apart here.
enum class FirstByteClass { kUnknown, kStun, kZrtp, kDtls, kTurnChannel, kRtpOrRtcp };

constexpr FirstByteClass ClassifyFirstByte(std::uint8_t b) {
  if (b <= 3) return FirstByteClass::kStun;
  if (b >= 16 && b <= 19) return FirstByteClass::kZrtp;
  if (b >= 20 && b <= 63) return FirstByteClass::kDtls;
  if (b >= 64 && b <= 79) return FirstByteClass::kTurnChannel;
  if (b >= 128 && b <= 191) return FirstByteClass::kRtpOrRtcp;
  return FirstByteClass::kUnknown;
}

// For a packet already known to be RTP or RTCP: the second byte without the
// marker bit is 64 to 95 for RTCP (SR 200, RR 201, ..., PSFB 206), which RTP
// payload types on a muxed port avoid.
constexpr bool IsRtcp(std::span<const std::uint8_t> packet) {
  if (packet.size() < 2) return false;
  const std::uint8_t pt = packet[1] & 0x7F;
  return pt >= 64 && pt <= 95;
}

// An RTP or RTCP packet needs at least the second byte to be told apart; one
// byte alone is kUnknown.
constexpr PacketClass ClassifyPacket(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return PacketClass::kUnknown;
  switch (ClassifyFirstByte(packet[0])) {
    case FirstByteClass::kStun: return PacketClass::kStun;
    case FirstByteClass::kZrtp: return PacketClass::kZrtp;
    case FirstByteClass::kDtls: return PacketClass::kDtls;
    case FirstByteClass::kTurnChannel: return PacketClass::kTurnChannel;
    case FirstByteClass::kRtpOrRtcp:
      if (packet.size() < 2) return PacketClass::kUnknown;
      return IsRtcp(packet) ? PacketClass::kRtcp : PacketClass::kRtp;
    case FirstByteClass::kUnknown: break;
  }
  return PacketClass::kUnknown;
}

}  // namespace fernlight::webrtc
