#include "internal/audio/convert.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "internal/audio/audio.h"

namespace fernlight::audio {

// {00000001-0000-0010-8000-00aa00389b71} and {00000003-...}: Data1, Data2 and
// Data3 little-endian, Data4 as written.
const guidBytes kSubtypePCM = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                               0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
const guidBytes kSubtypeFloat = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

namespace {

constexpr std::size_t kWaveFormatSize = 18;       // WAVEFORMATEX up to and with cbSize
constexpr std::size_t kExtensibleExtra = 22;      // what WAVEFORMATEXTENSIBLE adds
constexpr std::size_t kSubFormatOffset = 18 + 6;  // after the valid bits and channel mask

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

float clamp(float v) {
  if (std::isnan(v)) return 0;
  if (v > 1) return 1;
  if (v < -1) return -1;
  return v;
}

}  // namespace

bool waveFormat::supported() const {
  if (channels == 0 || rate < 8000 || blockAlign == 0) return false;
  if (isFloat) return bits == 32;
  const bool pcm = tag == kWaveFormatPCM || (extensible && subFormat == kSubtypePCM);
  return pcm && (bits == 16 || bits == 24 || bits == 32);
}

waveFormat readWaveFormat(std::span<const std::uint8_t> bytes) {
  waveFormat f;
  if (bytes.size() < kWaveFormatSize) return f;
  const std::uint8_t* p = bytes.data();
  f.tag = le16(p);
  f.channels = le16(p + 2);
  f.rate = le32(p + 4);
  f.blockAlign = le16(p + 12);
  f.bits = le16(p + 14);
  const std::uint16_t extra = le16(p + 16);
  if (f.tag == kWaveFormatExtensible && extra >= kExtensibleExtra &&
      bytes.size() >= kWaveFormatSize + kExtensibleExtra) {
    std::memcpy(f.subFormat.data(), p + kSubFormatOffset, f.subFormat.size());
    f.extensible = true;
  }
  f.isFloat = f.tag == kWaveFormatFloat || (f.extensible && f.subFormat == kSubtypeFloat);
  return f;
}

base::Error unsupportedFormat(const waveFormat& f) {
  return base::NewError(
      fmt::format("the speakers use a format this helper cannot read (tag {:#x}, {} bits)", f.tag, f.bits));
}

std::vector<float> decodeSamples(std::span<const std::uint8_t> data, const waveFormat& f) {
  std::vector<float> out;
  if (f.channels == 0) return out;
  const std::size_t stride = f.blockAlign / f.channels;
  const std::size_t width = f.bits / 8;
  // Only the widths the format check lets through are decoded.
  const bool known = f.isFloat ? f.bits == 32 : (f.bits == 16 || f.bits == 24 || f.bits == 32);
  if (stride == 0 || !known) return out;
  out.reserve(data.size() / stride);
  for (std::size_t at = 0; at + width <= data.size(); at += stride) {
    const std::uint8_t* p = data.data() + at;
    float v = 0;
    if (f.isFloat) {
      v = std::bit_cast<float>(le32(p));
    } else if (f.bits == 16) {
      v = static_cast<float>(static_cast<std::int16_t>(le16(p))) * 0x1p-15f;
    } else if (f.bits == 24) {
      // The third byte carries the sign: shift it to the top, then back down.
      const auto raw =
          static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 8 | static_cast<std::uint32_t>(p[1]) << 16 |
                                    static_cast<std::uint32_t>(p[2]) << 24);
      v = static_cast<float>(raw >> 8) * 0x1p-23f;
    } else if (f.bits == 32) {
      v = static_cast<float>(static_cast<double>(static_cast<std::int32_t>(le32(p))) * 0x1p-31);
    }
    out.push_back(v);
  }
  return out;
}

std::vector<float> convertBuffer(const std::uint8_t* data, std::uint32_t frames, std::uint32_t flags,
                                 const waveFormat& f) {
  const std::size_t count = static_cast<std::size_t>(frames) * f.channels;
  if ((flags & kBufferSilent) != 0 || data == nullptr || frames == 0) return std::vector<float>(count, 0.0f);
  return decodeSamples(std::span(data, static_cast<std::size_t>(frames) * f.blockAlign), f);
}

converter::converter(int rate, int channels)
    : rate_(rate), channels_(channels), step_(static_cast<double>(rate) / kOutputRate) {}

void converter::convert(std::span<const float> in, std::vector<float>& out) {
  if (channels_ <= 0) return;
  const std::size_t frames = in.size() / static_cast<std::size_t>(channels_);
  for (std::size_t i = 0; i < frames; ++i) {
    const float* frame = in.data() + i * static_cast<std::size_t>(channels_);
    const float l = clamp(frame[0]);
    const float r = channels_ == 1 ? l : clamp(frame[1]);
    if (rate_ == kOutputRate) {
      out.push_back(l);
      out.push_back(r);
      continue;
    }
    if (!havePrev_) {
      prevL_ = l;
      prevR_ = r;
      havePrev_ = true;
      continue;
    }
    while (pos_ < 1) {
      const auto t = static_cast<float>(pos_);
      out.push_back(prevL_ + (l - prevL_) * t);
      out.push_back(prevR_ + (r - prevR_) * t);
      pos_ += step_;
    }
    pos_ -= 1;
    prevL_ = l;
    prevR_ = r;
  }
}

}  // namespace fernlight::audio
