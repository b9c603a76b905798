#include "internal/audio/loopback_windows.h"

// clang-format off
#include <windows.h>
#include <initguid.h>
#include <mmreg.h>
#include <ksmedia.h>
// clang-format on

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "internal/audio/convert.h"
#include "internal/audio/loopback.h"
#include "internal/win/error_windows.h"

namespace fernlight::audio {
namespace {

TEST(HResultStep, FailsOnlyForNegativeResults) {
  EXPECT_FALSE(hr("opening the speakers", S_OK));
  EXPECT_FALSE(hr("opening the speakers", S_FALSE));
  const base::Error err = hr("finding the speakers", static_cast<HRESULT>(0x80070490));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "finding the speakers failed (0x80070490)");
  const auto* code = err.As<win::HResultError>();
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(static_cast<std::uint32_t>(code->Code()), 0x80070490u);
  EXPECT_EQ(hr("starting to listen", static_cast<HRESULT>(0x88890003)).Text(),
            "starting to listen failed (0x88890003)");
}

// The portable reader sees the system's own structures as the system lays them out.
TEST(WaveFormat, ReadsTheSystemsStructures) {
  WAVEFORMATEXTENSIBLE ext{};
  ext.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  ext.Format.nChannels = 2;
  ext.Format.nSamplesPerSec = 44100;
  ext.Format.nBlockAlign = 8;
  ext.Format.wBitsPerSample = 32;
  ext.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  ext.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  ASSERT_EQ(sizeof(WAVEFORMATEX), 18u);
  ASSERT_EQ(ext.Format.cbSize, 22);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&ext);
  waveFormat f = readWaveFormat(std::span(bytes, sizeof ext));
  EXPECT_TRUE(f.extensible);
  EXPECT_TRUE(f.isFloat);
  EXPECT_TRUE(f.supported());
  EXPECT_EQ(f.rate, 44100u);

  ext.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  ext.Format.wBitsPerSample = 24;
  f = readWaveFormat(std::span(bytes, sizeof ext));
  EXPECT_FALSE(f.isFloat);
  EXPECT_TRUE(f.supported());
  EXPECT_EQ(std::memcmp(f.subFormat.data(), &KSDATAFORMAT_SUBTYPE_PCM, 16), 0);
}

// Wine here has no sound output to listen to, so what the capture says about a
// missing device is what is checked; a computer with speakers captures instead.
TEST(NewLoopback, SaysWhyItCannotListen) {
  auto src = NewLoopback();
  if (src) {
    EXPECT_GE((*src)->SampleRate(), 8000);
    EXPECT_GE((*src)->ChannelCount(), 1);
    EXPECT_TRUE((*src)->Read());
    EXPECT_FALSE((*src)->Close());
    GTEST_SKIP() << "this computer has a sound output: the capture started";
  }
  const std::string text = src.error().Text();
  static const std::regex shape(
      "cannot listen to this computer's sound: "
      "(this computer has no sound output to listen to \\(finding the speakers failed \\(0x[0-9A-F]{8}\\)\\)|"
      "(opening the sound devices|opening the speakers|reading the sound format|starting to listen|"
      "opening the capture|starting the capture) failed \\(0x[0-9A-F]{8}\\)|"
      "the speakers use a format this helper cannot read \\(tag 0x[0-9a-f]+, [0-9]+ bits\\))");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
  // The system's code stays with the error, and is the one the text shows.
  if (const auto* code = src.error().As<win::HResultError>()) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "(0x%08X)", static_cast<unsigned>(code->Code()));
    EXPECT_NE(text.find(hex), std::string::npos) << text;
  }
  std::printf("the capture said: %s\n", text.c_str());
}

TEST(NewLoopback, CanBeTriedAgain) {
  for (int i = 0; i < 3; ++i) {
    auto src = NewLoopback();
    if (src) {
      EXPECT_FALSE((*src)->Close());
    } else {
      EXPECT_EQ(src.error().Text().rfind("cannot listen to this computer's sound: ", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace fernlight::audio
