// The Opus encoder of the sound pipeline (libopus): 48 kHz stereo, general audio,
// 64 kbit/s, 20 ms frames, in-band forward error correction for 5 % loss.
#pragma once

#include <memory>

#include "internal/audio/audio.h"

struct OpusEncoder;

namespace fernlight::audio {

inline constexpr int kOpusBitrate = 64000;
inline constexpr int kOpusExpectedLoss = 5;  // per cent

class opusEncoder final : public Encoder {
 public:
  explicit opusEncoder(OpusEncoder* enc) : enc_(enc) {}
  ~opusEncoder() override;
  opusEncoder(const opusEncoder&) = delete;
  opusEncoder& operator=(const opusEncoder&) = delete;

  // Exactly one frame of kFrameFloats samples; writes one packet.
  base::Result<std::size_t> Encode(std::span<const float> samples, std::span<std::uint8_t> out) override;

  // The libopus encoder, for reading its settings back.
  OpusEncoder* raw() const { return enc_; }

 private:
  OpusEncoder* enc_;
};

// An encoder with the settings above; an error of any setting is returned.
base::Result<std::unique_ptr<Encoder>> NewOpusEncoder();

}  // namespace fernlight::audio
