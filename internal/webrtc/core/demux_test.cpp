#include "internal/webrtc/core/demux.h"

#include <gtest/gtest.h>

#include <vector>

namespace fernlight::webrtc {
namespace {

TEST(Demux, FirstByteRanges) {
  struct tc {
    int from, to;
    FirstByteClass want;
  };
  const tc cases[] = {
      {0, 3, FirstByteClass::kStun},          {4, 15, FirstByteClass::kUnknown},
      {16, 19, FirstByteClass::kZrtp},        {20, 63, FirstByteClass::kDtls},
      {64, 79, FirstByteClass::kTurnChannel}, {80, 127, FirstByteClass::kUnknown},
      {128, 191, FirstByteClass::kRtpOrRtcp}, {192, 255, FirstByteClass::kUnknown},
  };
  int covered = 0;
  for (const auto& c : cases) {
    for (int b = c.from; b <= c.to; ++b, ++covered) {
      EXPECT_EQ(ClassifyFirstByte(static_cast<std::uint8_t>(b)), c.want) << b;
    }
  }
  EXPECT_EQ(covered, 256);
}

TEST(Demux, RtpAndRtcpOnOneTransport) {
  struct tc {
    std::vector<std::uint8_t> packet;
    PacketClass want;
  };
  const tc cases[] = {
      {{}, PacketClass::kUnknown},
      {{0x80}, PacketClass::kUnknown},
      {{0x80, 102}, PacketClass::kRtp},         // H.264, no marker
      {{0x80, 0x80 | 102}, PacketClass::kRtp},  // with the marker bit
      {{0x80, 111}, PacketClass::kRtp},         // Opus
      {{0x80, 0}, PacketClass::kRtp},
      {{0x80, 63}, PacketClass::kRtp},
      {{0x80, 96}, PacketClass::kRtp},
      {{0x80, 0x80 | 63}, PacketClass::kRtp},
      {{0x80, 0x80 | 96}, PacketClass::kRtp},
      {{0x81, 200}, PacketClass::kRtcp},  // SR
      {{0x81, 201}, PacketClass::kRtcp},  // RR
      {{0x81, 205}, PacketClass::kRtcp},  // RTPFB
      {{0x81, 206}, PacketClass::kRtcp},  // PSFB
      {{0x80, 192}, PacketClass::kRtcp},
      {{0x80, 223}, PacketClass::kRtcp},
      {{0x80, 64}, PacketClass::kRtcp},  // payload types 64-95 are RTCP's on a muxed port
      {{0x80, 95}, PacketClass::kRtcp},
      {{0x00, 0x01, 0x00, 0x00}, PacketClass::kStun},
      {{0x16, 0xFE, 0xFD}, PacketClass::kDtls},
      {{0x17}, PacketClass::kDtls},
      {{0x10}, PacketClass::kZrtp},
      {{0x40, 0x00, 0x00, 0x04}, PacketClass::kTurnChannel},
      {{0x4F}, PacketClass::kTurnChannel},
      {{0x50, 0x01}, PacketClass::kUnknown},
      {{0xFF, 0xFF}, PacketClass::kUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyPacket(c.packet), c.want)
        << int(c.packet.empty() ? -1 : c.packet[0]) << "," << int(c.packet.size() > 1 ? c.packet[1] : -1);
  }
  static_assert(ClassifyPacket(std::span<const std::uint8_t>()) == PacketClass::kUnknown);
  EXPECT_FALSE(IsRtcp(std::vector<std::uint8_t>{0x81}));
}

}  // namespace
}  // namespace fernlight::webrtc
