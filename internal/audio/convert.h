// Reading the device's mix format and samples, and converting them to 48 kHz
// stereo. Kept apart from the capture so that every format is tested natively.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"

namespace fernlight::audio {

inline constexpr std::uint16_t kWaveFormatPCM = 1;
inline constexpr std::uint16_t kWaveFormatFloat = 3;
inline constexpr std::uint16_t kWaveFormatExtensible = 0xFFFE;
// The capture buffer flag of a packet that should be played as silence.
inline constexpr std::uint32_t kBufferSilent = 0x2;

// A GUID in its byte form as it lies in memory (WAVEFORMATEXTENSIBLE.SubFormat).
using guidBytes = std::array<std::uint8_t, 16>;
// KSDATAFORMAT_SUBTYPE_PCM and KSDATAFORMAT_SUBTYPE_IEEE_FLOAT.
extern const guidBytes kSubtypePCM;
extern const guidBytes kSubtypeFloat;

// The device mix format as the capture reads it.
struct waveFormat {
  std::uint16_t tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t blockAlign = 0;  // bytes per frame
  std::uint16_t bits = 0;        // per sample
  guidBytes subFormat{};         // zero unless extensible
  bool extensible = false;
  bool isFloat = false;

  // Whether the capture can decode samples of this format.
  bool supported() const;
};

// Reads a WAVEFORMATEX (18 bytes and its cbSize extra bytes, as far as bytes
// holds them); the extensible part is read only when the tag says so and the
// extra size is at least 22. Fewer than 18 bytes read as an empty format.
waveFormat readWaveFormat(std::span<const std::uint8_t> bytes);

// "the speakers use a format this helper cannot read (tag 0x..., N bits)".
base::Error unsupportedFormat(const waveFormat& f);

// The samples of data as floats: sample i starts at (blockAlign / channels) × i
// and takes bits / 8 bytes; the result ends before a sample that would run past
// the data. Integers are little-endian and signed, scaled to -1..1.
std::vector<float> decodeSamples(std::span<const std::uint8_t> data, const waveFormat& f);

// One capture packet as floats: frames × channels zeros when the packet is
// flagged silent, has no data or no frames; else its decoded samples.
std::vector<float> convertBuffer(const std::uint8_t* data, std::uint32_t frames, std::uint32_t flags,
                                 const waveFormat& f);

// Turns interleaved samples of any accepted rate and channel count into 48 kHz
// interleaved stereo: the first two channels (mono on both sides), clamped to
// -1..1, resampled by linear interpolation without filtering.
class converter {
 public:
  converter(int rate, int channels);

  // Appends the converted whole frames of in to out; a trailing part frame is
  // ignored.
  void convert(std::span<const float> in, std::vector<float>& out);

  double step() const { return step_; }
  double pos() const { return pos_; }

 private:
  int rate_;
  int channels_;
  double step_;      // input rate / 48,000
  double pos_ = 0;   // where the next output falls between prev and the current frame
  float prevL_ = 0;  // the previous input frame
  float prevR_ = 0;
  bool havePrev_ = false;
};

}  // namespace fernlight::audio
