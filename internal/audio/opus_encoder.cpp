#include "internal/audio/opus_encoder.h"

#include <fmt/format.h>
#include <opus/opus.h>

#include <string_view>

namespace fernlight::audio {

namespace {

base::Error opusFailure(std::string_view step, int code) {
  return base::NewError(fmt::format("opus {}: {}", step, opus_strerror(code)));
}

}  // namespace

opusEncoder::~opusEncoder() { opus_encoder_destroy(enc_); }

base::Result<std::size_t> opusEncoder::Encode(std::span<const float> samples, std::span<std::uint8_t> out) {
  if (samples.size() != kFrameFloats) {
    return base::Fail(
        base::NewError(fmt::format("opus encode: {} samples instead of one 20 ms frame", samples.size())));
  }
  const auto n = opus_encode_float(enc_, samples.data(), static_cast<int>(kFrameFloats / kOutputChannels), out.data(),
                                   static_cast<opus_int32>(out.size()));
  if (n < 0) return base::Fail(opusFailure("encode", n));
  return static_cast<std::size_t>(n);
}

base::Result<std::unique_ptr<Encoder>> NewOpusEncoder() {
  int code = OPUS_OK;
  OpusEncoder* raw = opus_encoder_create(kOutputRate, kOutputChannels, OPUS_APPLICATION_AUDIO, &code);
  if (code != OPUS_OK || raw == nullptr) return base::Fail(opusFailure("encoder", code));
  auto enc = std::make_unique<opusEncoder>(raw);
  const struct {
    std::string_view step;
    int code;
  } settings[] = {
      {"bitrate", opus_encoder_ctl(raw, OPUS_SET_BITRATE(kOpusBitrate))},
      {"frame size", opus_encoder_ctl(raw, OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_20_MS))},
      {"forward error correction", opus_encoder_ctl(raw, OPUS_SET_INBAND_FEC(1))},
      {"expected loss", opus_encoder_ctl(raw, OPUS_SET_PACKET_LOSS_PERC(kOpusExpectedLoss))},
  };
  for (const auto& s : settings) {
    if (s.code != OPUS_OK) return base::Fail(opusFailure(s.step, s.code));
  }
  return std::unique_ptr<Encoder>(std::move(enc));
}

}  // namespace fernlight::audio
