#include "internal/audio/opus_encoder.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace fernlight::audio {
namespace {

TEST(OpusEncoder, HasTheStreamsSettings) {
  auto enc = NewOpusEncoder();
  ASSERT_TRUE(enc) << enc.error().Text();
  auto* opus = dynamic_cast<opusEncoder*>(enc->get());
  ASSERT_NE(opus, nullptr);
  struct setting {
    const char* name;
    int request;
    int want;
  } settings[] = {
      {"application", OPUS_GET_APPLICATION_REQUEST, OPUS_APPLICATION_AUDIO},
      {"bitrate", OPUS_GET_BITRATE_REQUEST, 64000},
      {"frame duration", OPUS_GET_EXPERT_FRAME_DURATION_REQUEST, OPUS_FRAMESIZE_20_MS},
      {"in-band FEC", OPUS_GET_INBAND_FEC_REQUEST, 1},
      {"expected loss", OPUS_GET_PACKET_LOSS_PERC_REQUEST, 5},
      {"sample rate", OPUS_GET_SAMPLE_RATE_REQUEST, 48000},
  };
  for (const auto& s : settings) {
    opus_int32 got = -1;
    ASSERT_EQ(opus_encoder_ctl(opus->raw(), s.request, &got), OPUS_OK) << s.name;
    EXPECT_EQ(got, s.want) << s.name;
  }
}

TEST(OpusEncoder, TakesExactlyOneFrame) {
  auto enc = NewOpusEncoder();
  ASSERT_TRUE(enc);
  std::vector<std::uint8_t> out(1500);
  EXPECT_FALSE((*enc)->Encode(std::vector<float>(kFrameFloats - 2), out));
  EXPECT_FALSE((*enc)->Encode(std::vector<float>(kFrameFloats + 2), out));
  EXPECT_TRUE((*enc)->Encode(std::vector<float>(kFrameFloats), out));
}

// Normalised correlation of a and b.
double correlation(const std::vector<float>& a, const std::vector<float>& b) {
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ab += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

TEST(OpusEncoder, WhatItEncodesDecodesBackAsStereo20MillisecondFrames) {
  auto enc = NewOpusEncoder();
  ASSERT_TRUE(enc);
  int code = 0;
  std::unique_ptr<OpusDecoder, void (*)(OpusDecoder*)> dec(opus_decoder_create(48000, 2, &code), opus_decoder_destroy);
  ASSERT_EQ(code, OPUS_OK);
  opus_int32 lookahead = 0;
  ASSERT_EQ(opus_encoder_ctl(dynamic_cast<opusEncoder*>(enc->get())->raw(), OPUS_GET_LOOKAHEAD(&lookahead)), OPUS_OK);

  // A 440 Hz tone on the left and 660 Hz on the right, one second of it.
  constexpr int kFrames = 50;
  std::vector<float> left, right, gotLeft, gotRight;
  std::vector<std::uint8_t> packet(1500);
  std::vector<float> frame(kFrameFloats), decoded(kFrameFloats);
  std::size_t largest = 0;
  for (int f = 0; f < kFrames; ++f) {
    for (int i = 0; i < 960; ++i) {
      const double t = (f * 960 + i) / 48000.0;
      frame[2 * i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * t));
      frame[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 660 * t));
      left.push_back(frame[2 * i]);
      right.push_back(frame[2 * i + 1]);
    }
    auto n = (*enc)->Encode(frame, packet);
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_GT(*n, 0u);
    largest = std::max(largest, *n);
    EXPECT_EQ(opus_packet_get_nb_channels(packet.data()), 2);
    EXPECT_EQ(opus_packet_get_samples_per_frame(packet.data(), 48000), 960);
    ASSERT_EQ(opus_decode_float(dec.get(), packet.data(), static_cast<opus_int32>(*n), decoded.data(), 960, 0), 960);
    for (int i = 0; i < 960; ++i) {
      gotLeft.push_back(decoded[2 * i]);
      gotRight.push_back(decoded[2 * i + 1]);
    }
  }
  // About 64 kbit/s: 160 bytes a packet on average, never near the 1,500-byte buffer.
  EXPECT_LT(largest, 600u);
  // The decoded sound is the tone, late by the encoder's look-ahead; the first
  // tenth of a second is left out while the codec settles.
  const std::size_t from = 4800, n = left.size() - from - static_cast<std::size_t>(lookahead);
  auto slice = [](const std::vector<float>& v, std::size_t at, std::size_t len) {
    return std::vector<float>(v.begin() + static_cast<std::ptrdiff_t>(at),
                              v.begin() + static_cast<std::ptrdiff_t>(at + len));
  };
  EXPECT_GT(correlation(slice(left, from, n), slice(gotLeft, from + lookahead, n)), 0.95);
  EXPECT_GT(correlation(slice(right, from, n), slice(gotRight, from + lookahead, n)), 0.95);
  // Each side kept its own tone.
  EXPECT_LT(std::abs(correlation(slice(left, from, n), slice(gotRight, from + lookahead, n))), 0.2);
}

}  // namespace
}  // namespace fernlight::audio
