#include "internal/webrtc/ice/turn_stream_framer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace fernlight::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes StunMessage(std::size_t body) {
  Bytes m = {0x00, 0x01, std::uint8_t(body >> 8), std::uint8_t(body), 0x21, 0x12, 0xA4, 0x42};
  for (int i = 0; i < 12; ++i) m.push_back(std::uint8_t(i));
  for (std::size_t i = 0; i < body; ++i) m.push_back(std::uint8_t(0xA0 + i));
  return m;
}

Bytes ChannelMessage(std::uint16_t channel, std::size_t data) {
  Bytes m = {std::uint8_t(channel >> 8), std::uint8_t(channel), std::uint8_t(data >> 8), std::uint8_t(data)};
  for (std::size_t i = 0; i < data; ++i) m.push_back(std::uint8_t(i + 1));
  return m;
}

std::vector<TurnStreamFrame> Drain(TurnStreamFramer& f) {
  std::vector<TurnStreamFrame> out;
  for (;;) {
    auto next = f.Next();
    EXPECT_TRUE(next) << next.error().Text();
    if (!next || !*next) return out;
    out.push_back(std::move(**next));
  }
}

TEST(TurnStreamFramer, SplitsMessagesFedInAnyPieces) {
  const Bytes stun1 = StunMessage(8);
  const Bytes chan1 = ChannelMessage(0x4000, 5);  // padded by three on the stream
  const Bytes stun2 = StunMessage(0);
  const Bytes chan2 = ChannelMessage(0x4FFF, 0);
  const Bytes chan3 = ChannelMessage(0x4001, 8);  // no padding needed
  Bytes stream;
  for (const Bytes* m : {&stun1, &chan1, &stun2, &chan2, &chan3}) {
    Bytes padded = *m;
    if ((*m)[0] >= 0x40) TurnStreamFramer::PadChannelData(padded);
    stream.insert(stream.end(), padded.begin(), padded.end());
  }
  ASSERT_EQ(stream.size(), 28u + 12 + 20 + 4 + 12);

  for (std::size_t piece : {std::size_t(1), std::size_t(3), std::size_t(7), stream.size()}) {
    SCOPED_TRACE(piece);
    TurnStreamFramer f;
    std::vector<TurnStreamFrame> got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      const std::size_t n = std::min(piece, stream.size() - at);
      f.Append(std::span(stream).subspan(at, n));
      for (auto& fr : Drain(f)) got.push_back(std::move(fr));
    }
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].kind, TurnStreamFrame::Kind::kStun);
    EXPECT_EQ(got[0].bytes, stun1);
    EXPECT_EQ(got[1].kind, TurnStreamFrame::Kind::kChannelData);
    EXPECT_EQ(got[1].bytes, chan1);
    EXPECT_EQ(got[2].bytes, stun2);
    EXPECT_EQ(got[3].bytes, chan2);
    EXPECT_EQ(got[4].bytes, chan3);
    EXPECT_EQ(f.Buffered(), 0u);
  }
}

TEST(TurnStreamFramer, PartialMessageWaits) {
  TurnStreamFramer f;
  const Bytes m = StunMessage(16);
  f.Append(std::span(m).first(m.size() - 1));
  auto next = f.Next();
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
  EXPECT_EQ(f.Buffered(), m.size() - 1);
  f.Append(std::span(m).last(1));
  next = f.Next();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->bytes, m);
}

TEST(TurnStreamFramer, GarbageAndOversizeAreErrorsThatStick) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t cap;
    const char* why;
  };
  Bytes bad_cookie = StunMessage(0);
  bad_cookie[4] = 0x22;
  Bytes odd_length = StunMessage(4);
  odd_length[3] = 3;
  const Case cases[] = {
      {"http",
       {'H', 'T', 'T', 'P', '/', '1', '.', '1'},
       TurnStreamFramer::kDefaultMaxMessage,
       "unbound channel 0x4854"},
      {"tls record", {0x16, 0x03, 0x01, 0x00, 0x05, 1, 2, 3, 4, 5}, TurnStreamFramer::kDefaultMaxMessage, "STUN"},
      {"reserved channel", {0x50, 0x00, 0x00, 0x04, 1, 2, 3, 4}, TurnStreamFramer::kDefaultMaxMessage, "0x50"},
      {"rtp-like", {0x80, 0x60, 0x00, 0x01}, TurnStreamFramer::kDefaultMaxMessage, "0x80"},
      {"bad cookie", bad_cookie, TurnStreamFramer::kDefaultMaxMessage, "STUN"},
      {"length not a multiple of 4", odd_length, TurnStreamFramer::kDefaultMaxMessage, "STUN"},
      {"stun above cap", StunMessage(64), 80, "above the limit"},
      {"channel above cap", {0x40, 0x00, 0xFF, 0xFF}, 1000, "above the limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnStreamFramer f(c.cap, [](std::uint16_t ch) { return ch >= 0x4000 && ch <= 0x4003; });
    f.Append(c.bytes);
    auto next = f.Next();
    ASSERT_FALSE(next);
    EXPECT_NE(next.error().Text().find(c.why), std::string::npos) << next.error().Text();
    // A good message after garbage does not bring the stream back.
    f.Append(StunMessage(0));
    EXPECT_FALSE(f.Next());
  }
}

TEST(TurnStreamFramer, BiggestChannelDataFitsTheDefaultCap) {
  TurnStreamFramer f;
  const Bytes m = ChannelMessage(0x4000, 65535);
  Bytes padded = m;
  TurnStreamFramer::PadChannelData(padded);
  EXPECT_EQ(padded.size(), 65540u);
  f.Append(padded);
  auto next = f.Next();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->bytes.size(), 65539u);
}

}  // namespace
}  // namespace fernlight::webrtc
