// The computer's sound as 20 ms Opus packets for the viewers: a source of float
// samples (the loopback capture), a converter to 48 kHz stereo, and the pipeline
// that frames, encodes and paces them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace fernlight::audio {

// What every packet carries: 48 kHz interleaved stereo, 20 ms a frame.
inline constexpr int kOutputRate = 48000;
inline constexpr int kOutputChannels = 2;
inline constexpr std::size_t kFrameFloats = 1920;  // 960 stereo samples
inline constexpr base::Duration kFrameDuration = std::chrono::milliseconds(20);

// Pump and Close of a pipeline that has been closed.
inline const base::Error ErrClosed = base::NewError("the sound pipeline is closed");

// Captured sound. Read may be called from one task while the capture fills the
// source from another, and Close from a third while a Read is under way.
class Source {
 public:
  virtual ~Source() = default;
  virtual int SampleRate() const = 0;
  virtual int ChannelCount() const = 0;
  // The interleaved samples captured since the last call (possibly none), or the
  // error that ended the capture.
  virtual base::Result<std::vector<float>> Read() = 0;
  virtual base::Error Close() = 0;
};

// Encodes one frame of kFrameFloats interleaved 48 kHz stereo samples into out
// and says how many bytes it wrote (0: no packet for this frame).
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual base::Result<std::size_t> Encode(std::span<const float> samples, std::span<std::uint8_t> out) = 0;
};

// One encoded packet; the receiver owns Data.
struct Packet {
  std::vector<std::uint8_t> Data;
  base::Duration Duration = kFrameDuration;
};

}  // namespace fernlight::audio
