#include "tools/webrtc-e2e/h264_source.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace fernlight::e2e {
namespace {

// NAL units of an Annex B stream, start codes removed; nullopt when the stream does
// not begin with a start code.
std::optional<std::vector<std::vector<uint8_t>>> SplitAnnexB(std::span<const uint8_t> s) {
  auto start_code_at = [&](size_t i) -> size_t {
    if (i + 3 <= s.size() && s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) return 3;
    if (i + 4 <= s.size() && s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1) return 4;
    return 0;
  };
  if (start_code_at(0) == 0) return std::nullopt;
  std::vector<std::vector<uint8_t>> nals;
  size_t i = start_code_at(0);
  size_t begin = i;
  while (i < s.size()) {
    if (size_t n = start_code_at(i)) {
      nals.emplace_back(s.begin() + begin, s.begin() + i);
      i += n;
      begin = i;
    } else {
      ++i;
    }
  }
  nals.emplace_back(s.begin() + begin, s.end());
  return nals;
}

std::vector<int> Types(const std::vector<std::vector<uint8_t>>& nals) {
  std::vector<int> t;
  for (const auto& n : nals) t.push_back(n.empty() ? -1 : n[0] & 0x1f);
  return t;
}

// Reads the exp-Golomb fields of an SPS (emulation prevention bytes removed) far
// enough to find the picture size a decoder will show.
class BitReader {
 public:
  explicit BitReader(const std::vector<uint8_t>& nal) {
    for (size_t i = 0; i < nal.size(); ++i) {
      if (i >= 2 && nal[i] == 3 && nal[i - 1] == 0 && nal[i - 2] == 0) continue;
      rbsp_.push_back(nal[i]);
    }
  }
  uint32_t Bits(int n) {
    uint32_t v = 0;
    while (n--) {
      const size_t byte = pos_ / 8;
      const uint32_t bit = byte < rbsp_.size() ? (rbsp_[byte] >> (7 - pos_ % 8)) & 1 : 0;
      v = (v << 1) | bit;
      ++pos_;
    }
    return v;
  }
  uint32_t Ue() {
    int zeros = 0;
    while (Bits(1) == 0 && zeros < 32) ++zeros;
    return ((1u << zeros) - 1) + Bits(zeros);
  }

 private:
  std::vector<uint8_t> rbsp_;
  size_t pos_ = 0;
};

struct Sps {
  int profile = 0, constraints = 0, level = 0, width = 0, height = 0;
};

Sps ReadSps(const std::vector<uint8_t>& nal) {
  BitReader r(nal);
  Sps s;
  r.Bits(8);  // NAL header
  s.profile = static_cast<int>(r.Bits(8));
  s.constraints = static_cast<int>(r.Bits(8));
  s.level = static_cast<int>(r.Bits(8));
  r.Ue();  // seq_parameter_set_id; baseline has no chroma format fields
  r.Ue();  // log2_max_frame_num_minus4
  const uint32_t poc_type = r.Ue();
  if (poc_type == 0) {
    r.Ue();
  } else if (poc_type == 1) {
    r.Bits(1);
    r.Ue();
    r.Ue();
    for (uint32_t n = r.Ue(), i = 0; i < n; ++i) r.Ue();
  }
  r.Ue();     // max_num_ref_frames
  r.Bits(1);  // gaps_in_frame_num_allowed
  const uint32_t mbs_w = r.Ue() + 1;
  const uint32_t map_units_h = r.Ue() + 1;
  const uint32_t frame_mbs_only = r.Bits(1);
  if (!frame_mbs_only) r.Bits(1);
  r.Bits(1);  // direct_8x8_inference
  uint32_t crop_l = 0, crop_r = 0, crop_t = 0, crop_b = 0;
  if (r.Bits(1)) {
    crop_l = r.Ue();
    crop_r = r.Ue();
    crop_t = r.Ue();
    crop_b = r.Ue();
  }
  // 4:2:0 crop units are two samples each way (two rows a unit for frames).
  s.width = static_cast<int>(mbs_w * 16 - 2 * (crop_l + crop_r));
  s.height = static_cast<int>((2 - frame_mbs_only) * map_units_h * 16 - 2 * (2 - frame_mbs_only) * (crop_t + crop_b));
  return s;
}

TEST(H264Source, KeyFrameCarriesConstrainedBaselineParametersOfTheRightSize) {
  struct Case {
    int width, height;
  };
  for (const Case c : {Case{320, 240}, Case{640, 360}, Case{176, 144}, Case{1280, 720}, Case{322, 242}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    auto src = H264Source::Create({.width = c.width, .height = c.height});
    ASSERT_TRUE(src) << src.error().Text();
    auto au = (*src)->Next();
    ASSERT_TRUE(au) << au.error().Text();
    EXPECT_TRUE(au->keyframe);
    EXPECT_EQ(au->index, 0);
    auto nals = SplitAnnexB(au->bytes);
    ASSERT_TRUE(nals) << "no start code at the front";
    const auto types = Types(*nals);
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[0], 7) << "SPS first";
    EXPECT_EQ(types[1], 8) << "then PPS";
    EXPECT_EQ(types.back(), 5) << "an IDR slice last";
    const Sps sps = ReadSps((*nals)[0]);
    EXPECT_EQ(sps.profile, 0x42);
    EXPECT_TRUE(sps.constraints & 0x40) << "constraint_set1: constrained baseline";
    EXPECT_EQ(sps.level, 31);
    EXPECT_EQ(sps.width, c.width);
    EXPECT_EQ(sps.height, c.height);
  }
}

TEST(H264Source, PicturesBetweenKeyFramesAreSlicesOnly) {
  auto src = H264Source::Create({.keyframe_interval = 1000});
  ASSERT_TRUE(src);
  ASSERT_TRUE((*src)->Next());
  for (int i = 1; i < 20; ++i) {
    auto au = (*src)->Next();
    ASSERT_TRUE(au) << au.error().Text();
    EXPECT_EQ(au->index, i);
    EXPECT_FALSE(au->keyframe);
    auto nals = SplitAnnexB(au->bytes);
    ASSERT_TRUE(nals);
    for (int t : Types(*nals)) EXPECT_EQ(t, 1) << "picture " << i;
  }
}

TEST(H264Source, KeyFrameOnRequestAndAtTheInterval) {
  auto src = H264Source::Create({.keyframe_interval = 10});
  ASSERT_TRUE(src);
  std::vector<int64_t> keys;
  for (int i = 0; i < 25; ++i) {
    if (i == 4) (*src)->RequestKeyframe();
    auto au = (*src)->Next();
    ASSERT_TRUE(au) << au.error().Text();
    if (!au->keyframe) continue;
    keys.push_back(au->index);
    auto nals = SplitAnnexB(au->bytes);
    ASSERT_TRUE(nals);
    EXPECT_EQ(Types(*nals).front(), 7) << "SPS repeated on key frame " << au->index;
  }
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(keys[0], 0);
  EXPECT_EQ(keys[1], 4);
  // The interval counts from the last key frame, asked for or not.
  EXPECT_EQ(keys[2], 14);
}

TEST(H264Source, RefusesSizesAndRatesItCannotEncode) {
  const H264SourceOptions bad[] = {
      {.width = 321}, {.height = 0},        {.width = 8, .height = 8}, {.width = 1920, .height = 1080},
      {.fps = 0},     {.bitrate_kbps = 10}, {.keyframe_interval = 0},
  };
  for (const auto& o : bad) {
    auto src = H264Source::Create(o);
    EXPECT_FALSE(src) << o.width << "x" << o.height << " fps " << o.fps;
    if (!src) {
      EXPECT_NE(src.error().Text().find("h264 source"), std::string::npos);
    }
  }
}

TEST(H264Source, EncodesAPictureGivenToIt) {
  auto src = H264Source::Create({.width = 64, .height = 48});
  ASSERT_TRUE(src);
  std::vector<std::uint8_t> bgra(64 * 48 * 4, 200);
  auto au = (*src)->Encode(bgra, 64 * 4);
  ASSERT_TRUE(au) << au.error().Text();
  EXPECT_TRUE(au->keyframe);
  auto nals = SplitAnnexB(au->bytes);
  ASSERT_TRUE(nals);
  EXPECT_EQ(Types(*nals).front(), 7);
  // A picture of another size is refused, not read beyond its end.
  auto small = (*src)->Encode(std::span(bgra).first(64 * 47 * 4), 64 * 4);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().Text(), "h264 source: the picture is not 64x48");
  EXPECT_FALSE((*src)->Encode(bgra, 32 * 4));
}

}  // namespace
}  // namespace fernlight::e2e
