#include "internal/audio/convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>
#include <string>

namespace fernlight::audio {
namespace {

using ::testing::ElementsAre;
using ::testing::FloatEq;
using ::testing::IsEmpty;

// A WAVEFORMATEX in its byte layout, with the extensible part when subFormat is given.
std::vector<std::uint8_t> formatBytes(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                                      std::uint16_t blockAlign, std::uint16_t bits, std::uint16_t extra = 0,
                                      std::optional<guidBytes> subFormat = std::nullopt) {
  std::vector<std::uint8_t> b(18 + extra, 0);
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    b[at] = v & 0xff;
    b[at + 1] = v >> 8;
  };
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    put16(at, v & 0xffff);
    put16(at + 2, v >> 16);
  };
  put16(0, tag);
  put16(2, channels);
  put32(4, rate);
  put32(8, rate * blockAlign);
  put16(12, blockAlign);
  put16(14, bits);
  put16(16, extra);
  if (subFormat && extra >= 22) {
    put16(18, bits);
    put32(20, 3);  // front left and right
    std::memcpy(b.data() + 24, subFormat->data(), 16);
  }
  return b;
}

struct formatCase {
  std::string name;
  std::vector<std::uint8_t> bytes;
  bool supported;
  bool isFloat;
  bool extensible;
  std::string refusal;  // the refusal's text when not supported
};

TEST(WaveFormat, TellsWhatCaptureCanDecode) {
  const guidBytes other = {9};
  const formatCase cases[] = {
      {"float 32", formatBytes(3, 2, 48000, 8, 32), true, true, false, ""},
      {"PCM 16", formatBytes(1, 2, 44100, 4, 16), true, false, false, ""},
      {"PCM 24", formatBytes(1, 2, 48000, 6, 24), true, false, false, ""},
      {"PCM 32", formatBytes(1, 1, 8000, 4, 32), true, false, false, ""},
      {"extensible float", formatBytes(0xFFFE, 6, 48000, 24, 32, 22, kSubtypeFloat), true, true, true, ""},
      {"extensible PCM 24", formatBytes(0xFFFE, 2, 96000, 8, 24, 22, kSubtypePCM), true, false, true, ""},
      {"extensible with a short extra", formatBytes(0xFFFE, 2, 48000, 8, 32, 20, kSubtypeFloat), false, false, false,
       "the speakers use a format this helper cannot read (tag 0xfffe, 32 bits)"},
      {"extensible of another kind", formatBytes(0xFFFE, 2, 48000, 8, 32, 22, other), false, false, true,
       "the speakers use a format this helper cannot read (tag 0xfffe, 32 bits)"},
      {"PCM 8", formatBytes(1, 2, 48000, 2, 8), false, false, false,
       "the speakers use a format this helper cannot read (tag 0x1, 8 bits)"},
      {"float 24", formatBytes(3, 2, 48000, 6, 24), false, true, false,
       "the speakers use a format this helper cannot read (tag 0x3, 24 bits)"},
      {"extensible float 64", formatBytes(0xFFFE, 2, 48000, 16, 64, 22, kSubtypeFloat), false, true, true,
       "the speakers use a format this helper cannot read (tag 0xfffe, 64 bits)"},
      {"no channels", formatBytes(1, 0, 48000, 4, 16), false, false, false,
       "the speakers use a format this helper cannot read (tag 0x1, 16 bits)"},
      {"rate below 8 kHz", formatBytes(3, 2, 7999, 8, 32), false, true, false,
       "the speakers use a format this helper cannot read (tag 0x3, 32 bits)"},
      {"no block align", formatBytes(3, 2, 48000, 0, 32), false, true, false,
       "the speakers use a format this helper cannot read (tag 0x3, 32 bits)"},
      {"MP3", formatBytes(0x55, 2, 48000, 1, 0), false, false, false,
       "the speakers use a format this helper cannot read (tag 0x55, 0 bits)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const waveFormat f = readWaveFormat(c.bytes);
    EXPECT_EQ(f.supported(), c.supported);
    EXPECT_EQ(f.isFloat, c.isFloat);
    EXPECT_EQ(f.extensible, c.extensible);
    if (!c.supported) {
      EXPECT_EQ(unsupportedFormat(f).Text(), c.refusal);
    }
  }
}

TEST(WaveFormat, ReadsTheFieldsItUses) {
  const waveFormat f = readWaveFormat(formatBytes(0xFFFE, 6, 44100, 24, 32, 22, kSubtypeFloat));
  EXPECT_EQ(f.tag, 0xFFFE);
  EXPECT_EQ(f.channels, 6);
  EXPECT_EQ(f.rate, 44100u);
  EXPECT_EQ(f.blockAlign, 24);
  EXPECT_EQ(f.bits, 32);
  EXPECT_EQ(f.subFormat, kSubtypeFloat);
  // The extensible part is not read past the bytes given.
  auto cut = formatBytes(0xFFFE, 2, 48000, 8, 32, 22, kSubtypeFloat);
  cut.resize(30);
  EXPECT_FALSE(readWaveFormat(cut).extensible);
  EXPECT_FALSE(readWaveFormat(std::vector<std::uint8_t>(17, 1)).supported());
}

waveFormat pcm(std::uint16_t channels, std::uint16_t bits, std::uint16_t container = 0) {
  if (container == 0) container = bits;
  return readWaveFormat(formatBytes(1, channels, 48000, static_cast<std::uint16_t>(channels * container / 8), bits));
}

TEST(DecodeSamples, ScalesEachWidth) {
  struct decodeCase {
    std::string name;
    waveFormat format;
    std::vector<std::uint8_t> data;
    std::vector<float> want;
  };
  const waveFormat float32 = readWaveFormat(formatBytes(3, 1, 48000, 4, 32));
  std::uint8_t quarter[4], oneAndHalf[4];
  const float q = 0.25f, h = 1.5f;
  std::memcpy(quarter, &q, 4);
  std::memcpy(oneAndHalf, &h, 4);
  const decodeCase cases[] = {
      {"16-bit extremes", pcm(1, 16), {0x00, 0x80, 0xff, 0x7f, 0x00, 0x40}, {-1.0f, 32767.0f / 32768, 0.5f}},
      {"24-bit extremes",
       pcm(1, 24),
       {0x00, 0x00, 0x80, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff},
       {-1.0f, 8388607.0f / 8388608, -1.0f / 8388608}},
      {"32-bit integers", pcm(1, 32), {0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x80}, {0.5f, -1.0f}},
      {"floats as they are",
       float32,
       {quarter[0], quarter[1], quarter[2], quarter[3], oneAndHalf[0], oneAndHalf[1], oneAndHalf[2], oneAndHalf[3]},
       {0.25f, 1.5f}},
      {"24 bits in 32-bit containers", pcm(2, 24, 32), {0x00, 0x00, 0x40, 0x99, 0x00, 0x00, 0xc0, 0x99}, {0.5f, -0.5f}},
      {"a sample that runs past the data is left out", pcm(1, 16), {0x00, 0x40, 0x00}, {0.5f}},
      {"8-bit samples are not decoded", pcm(1, 8), {0x00, 0x40, 0x00}, {}},
      {"nor are 24-bit floats", readWaveFormat(formatBytes(3, 1, 48000, 3, 24)), {0x00, 0x00, 0x80, 0x3f}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decodeSamples(c.data, c.format);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.want[i]) << i;
  }
}

TEST(ConvertBuffer, SilentOrEmptyPacketsAreZeros) {
  const waveFormat f = pcm(2, 16);
  const std::uint8_t loud[8] = {0xff, 0x7f, 0xff, 0x7f, 0xff, 0x7f, 0xff, 0x7f};
  EXPECT_EQ(convertBuffer(loud, 2, kBufferSilent, f), std::vector<float>(4, 0.0f));
  EXPECT_EQ(convertBuffer(nullptr, 3, 0, f), std::vector<float>(6, 0.0f));
  EXPECT_THAT(convertBuffer(loud, 0, 0, f), IsEmpty());
  EXPECT_THAT(convertBuffer(loud, 2, 0x1 /* discontinuity */, f),
              ElementsAre(FloatEq(32767.0f / 32768), FloatEq(32767.0f / 32768), FloatEq(32767.0f / 32768),
                          FloatEq(32767.0f / 32768)));
}

std::vector<float> convertAll(int rate, int channels, const std::vector<float>& in) {
  converter c(rate, channels);
  std::vector<float> out;
  c.convert(in, out);
  return out;
}

TEST(Converter, MakesStereoOfEveryLayout) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct layoutCase {
    std::string name;
    int channels;
    std::vector<float> in;
    std::vector<float> want;
  };
  const layoutCase cases[] = {
      {"stereo passes through, clamped", 2, {0.5f, -0.25f, 1.5f, nan, -2.0f, 1.0f}, {0.5f, -0.25f, 1, 0, -1, 1}},
      {"mono goes to both sides", 1, {0.5f, -0.75f, 3.0f}, {0.5f, 0.5f, -0.75f, -0.75f, 1, 1}},
      {"six channels keep the first two",
       6,
       {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, -0.1f, -0.2f, 9, 9, 9, 9},
       {0.1f, 0.2f, -0.1f, -0.2f}},
      {"a trailing part frame is ignored", 6, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f}, {0.1f, 0.2f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convertAll(48000, c.channels, c.in), c.want);
  }
}

TEST(Converter, Resamples44100InLinearSteps) {
  converter c(44100, 2);
  EXPECT_DOUBLE_EQ(c.step(), 0.91875);
  std::vector<float> out;
  c.convert(std::vector<float>{0.0f, 1.0f}, out);
  EXPECT_THAT(out, IsEmpty()) << "the first frame only becomes the previous one";
  c.convert(std::vector<float>{1.0f, 0.0f}, out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_FLOAT_EQ(out[0], 0.0f);
  EXPECT_FLOAT_EQ(out[1], 1.0f);
  EXPECT_FLOAT_EQ(out[2], 0.91875f);
  EXPECT_FLOAT_EQ(out[3], 1.0f - 0.91875f);
  EXPECT_NEAR(c.pos(), 0.8375, 1e-12);
}

TEST(Converter, OneSecondAt44100BecomesOneSecondAt48000) {
  // A 1 kHz tone, converted in uneven pieces as the device hands them over.
  std::vector<float> in(44100);
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * i / 44100.0));
  converter c(44100, 1);
  std::vector<float> out;
  for (std::size_t at = 0; at < in.size(); at += 441 + at % 7) {
    const std::size_t n = std::min<std::size_t>(441 + at % 7, in.size() - at);
    c.convert(std::span(in).subspan(at, n), out);
  }
  ASSERT_NEAR(static_cast<double>(out.size()) / 2, 48000, 2);
  for (std::size_t j = 0; j < out.size() / 2; ++j) {
    const double want = std::sin(2 * std::numbers::pi * 1000 * j / 48000.0);
    ASSERT_NEAR(out[2 * j], want, 0.02) << j;  // linear interpolation of a 44-sample period
    ASSERT_EQ(out[2 * j], out[2 * j + 1]);
  }
}

TEST(Converter, Takes96000EverySecondFrame) {
  std::vector<float> in;
  for (int i = 0; i < 10; ++i) in.insert(in.end(), {i * 0.1f, -i * 0.1f});
  const auto out = convertAll(96000, 2, in);
  ASSERT_EQ(out.size(), 10u);  // frames 0, 2, 4, 6, 8
  for (int k = 0; k < 5; ++k) {
    EXPECT_FLOAT_EQ(out[2 * k], 2 * k * 0.1f);
    EXPECT_FLOAT_EQ(out[2 * k + 1], -2 * k * 0.1f);
  }
}

}  // namespace
}  // namespace fernlight::audio
