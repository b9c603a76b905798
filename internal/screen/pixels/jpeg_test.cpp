#include "internal/screen/pixels/jpeg.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <random>
#include <vector>

#include <jpeglib.h>

#include "internal/screen/fake_picture.h"
#include "internal/screen/pixels/simd.h"

namespace fernlight::screen {
namespace {

struct decoded {
  bool ok = false;
  int w = 0, h = 0;
  std::vector<std::uint8_t> rgb;
};

struct decodeErr {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

decoded decode(const std::vector<std::uint8_t>& data) {
  decoded out;
  jpeg_decompress_struct d;
  decodeErr err;
  d.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<decodeErr*>(c->err)->jump, 1); };
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    return decoded{};
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  out.w = static_cast<int>(d.output_width);
  out.h = static_cast<int>(d.output_height);
  out.rgb.resize(static_cast<std::size_t>(out.w) * out.h * 3);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = out.rgb.data() + static_cast<std::size_t>(d.output_scanline) * out.w * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  out.ok = true;
  return out;
}

// The segment after the first marker m (0xFFm), without its length bytes.
std::vector<std::uint8_t> segment(const std::vector<std::uint8_t>& d, std::uint8_t m, int nth = 0) {
  for (std::size_t i = 2; i + 4 <= d.size();) {
    if (d[i] != 0xFF) return {};
    std::size_t len = (d[i + 2] << 8) | d[i + 3];
    if (d[i + 1] == m && nth-- == 0) return {d.begin() + i + 4, d.begin() + i + 2 + len};
    if (d[i + 1] == 0xDA) return {};
    i += 2 + len;
  }
  return {};
}

// T.81 Annex K tables K.1 and K.2 in row order, and the zigzag order.
const int kLuma[64] = {16, 11,  10,  16, 24, 40, 51, 61, 12,  12,  14,  19,  26, 58, 60, 55,  14,  13,  16,  24, 40, 57,
                       69, 56,  14,  17, 22, 29, 51, 87, 80,  62,  18,  22,  37, 56, 68, 109, 103, 77,  24,  35, 55, 64,
                       81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98,  112, 100, 103, 99};
const int kChroma[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
                         99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                         99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
const int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                         41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                         30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

std::vector<std::uint8_t> scaledTable(const int* base, int quality) {
  int f = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  std::vector<std::uint8_t> t;
  for (int k = 0; k < 64; ++k) t.push_back(std::clamp((base[kZigzag[k]] * f + 50) / 100, 1, 255));
  return t;
}

Frame frameOf(const FakePicture& p) { return p.AsFrame(); }

TEST(JPEG, WritesBaseline420WithTheScaledAnnexKTables) {
  std::mt19937 rng(1);
  FakePicture p(48, 32);
  p.Noise(rng);
  for (int quality : {1, 10, 49, 50, 60, 88, 100}) {
    auto enc = NewJPEGEncoder(quality);
    auto out = enc->Encode(frameOf(p), false);
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    const auto& d = out->Data;
    ASSERT_GE(d.size(), 4u);
    EXPECT_EQ(d[0], 0xFF);
    EXPECT_EQ(d[1], 0xD8);        // start of image
    auto sof = segment(d, 0xC0);  // baseline sequential
    ASSERT_EQ(sof.size(), 15u) << "quality " << quality;
    EXPECT_EQ(sof, (std::vector<std::uint8_t>{8, 0, 32, 0, 48, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}));
    auto dqt = segment(d, 0xDB);
    std::vector<std::uint8_t> tables = dqt;
    if (tables.size() == 65) {
      auto more = segment(d, 0xDB, 1);
      tables.insert(tables.end(), more.begin(), more.end());
    }
    ASSERT_EQ(tables.size(), 130u);
    EXPECT_EQ(tables[0], 0);
    EXPECT_EQ(std::vector<std::uint8_t>(tables.begin() + 1, tables.begin() + 65), scaledTable(kLuma, quality))
        << "quality " << quality;
    EXPECT_EQ(tables[65], 1);
    EXPECT_EQ(std::vector<std::uint8_t>(tables.begin() + 66, tables.end()), scaledTable(kChroma, quality))
        << "quality " << quality;
    // The luminance DC table of Annex K (K.3) leads the Huffman tables.
    auto dht = segment(d, 0xC4);
    ASSERT_GE(dht.size(), 17u);
    EXPECT_EQ(std::vector<std::uint8_t>(dht.begin(), dht.begin() + 17),
              (std::vector<std::uint8_t>{0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(out->Key);
  }
}

TEST(JPEG, DecodesToTheFrameAndReadsOnlyItsWidth) {
  // A frame with padding past its width: the padding is noise that must not show.
  struct Case {
    int w, h, pad;
  };
  for (Case c : {Case{64, 48, 0}, Case{33, 17, 40}, Case{1, 1, 4}, Case{640, 2, 0}}) {
    FakePicture p(c.w, c.h, c.w * 4 + c.pad);
    std::mt19937 rng(4);
    p.Noise(rng);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) p.Set(x, y, 200, 120, 40, 0);  // blue 200, green 120, red 40
    auto out = JPEGEncoder(90).Encode(frameOf(p), true);
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    auto img = decode(out->Data);
    ASSERT_TRUE(img.ok);
    EXPECT_EQ(img.w, c.w);
    EXPECT_EQ(img.h, c.h);
    for (std::size_t i = 0; i < img.rgb.size(); i += 3) {
      ASSERT_NEAR(img.rgb[i], 40, 3) << c.w << "x" << c.h;
      ASSERT_NEAR(img.rgb[i + 1], 120, 3);
      ASSERT_NEAR(img.rgb[i + 2], 200, 3);
    }
  }
}

TEST(JPEG, QualityTakesOnlyOneToHundred) {
  struct Case {
    int set, want;
  };
  const Case cases[] = {{0, 60}, {101, 60}, {-5, 60}, {1, 1}, {100, 100}, {88, 88}};
  for (Case c : cases) {
    JPEGEncoder e(60);
    e.SetQuality(c.set);
    EXPECT_EQ(e.Quality(), c.want) << c.set;
  }
  EXPECT_EQ(JPEGEncoder(0).Quality(), 1);
  EXPECT_EQ(JPEGEncoder(250).Quality(), 100);
  EXPECT_EQ(JPEGEncoder(60).Codec(), "jpeg");
}

TEST(JPEG, RepeatsTheKeptPicture) {
  JPEGEncoder e(60);
  auto none = e.EncodeLast();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Data.empty());
  EXPECT_FALSE(none->Key);
  auto noneKey = e.EncodeLastKey();
  ASSERT_TRUE(noneKey.has_value());
  EXPECT_TRUE(noneKey->Data.empty());

  std::mt19937 rng(8);
  FakePicture p(96, 64);
  p.Noise(rng);
  auto first = e.Encode(frameOf(p), false);
  ASSERT_TRUE(first.has_value());
  // The kept picture is a copy: changing the frame afterwards changes nothing.
  p.Fill(0, 0, 0);
  e.SetQuality(88);
  auto sharp = e.EncodeLast();
  ASSERT_TRUE(sharp.has_value());
  EXPECT_TRUE(sharp->Key);
  JPEGEncoder ref(88);
  FakePicture again(96, 64);
  std::mt19937 rng2(8);
  again.Noise(rng2);
  EXPECT_EQ(sharp->Data, ref.Encode(frameOf(again), false)->Data);
  EXPECT_EQ(e.EncodeLastKey()->Data, sharp->Data);
  // The next picture uses whatever quality is set then.
  e.SetQuality(30);
  JPEGEncoder at30(30);
  EXPECT_EQ(e.Encode(frameOf(p), true)->Data, at30.Encode(frameOf(p), true)->Data);
}

TEST(JPEG, NewSizeReplacesTheKeptPicture) {
  JPEGEncoder e(70);
  FakePicture a(40, 30), b(24, 16);
  a.Fill(10, 20, 30);
  b.Fill(200, 100, 50);
  ASSERT_TRUE(e.Encode(frameOf(a), false).has_value());
  ASSERT_TRUE(e.Encode(frameOf(b), false).has_value());
  auto img = decode(e.EncodeLast()->Data);
  EXPECT_EQ(img.w, 24);
  EXPECT_EQ(img.h, 16);
}

TEST(JPEG, WriterErrorsComeBackAndStay) {
  JPEGEncoder e(60);
  FakePicture ok(8, 8);
  ASSERT_TRUE(e.Encode(frameOf(ok), false).has_value());
  FakePicture wide(65536, 1);
  auto out = e.Encode(frameOf(wide), false);
  ASSERT_FALSE(out.has_value());
  EXPECT_FALSE(out.error().Text().empty());
  // The kept picture is the refused one, so a repeat meets the same answer.
  auto again = e.EncodeLast();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), out.error().Text());
  ASSERT_TRUE(e.Encode(frameOf(ok), false).has_value());
  EXPECT_TRUE(e.EncodeLast().has_value());
}

TEST(JPEG, BadFramesGiveErrors) {
  JPEGEncoder e(60);
  std::vector<std::uint8_t> px(100);
  struct Case {
    int w, h, stride;
    std::size_t bytes;
  };
  const Case cases[] = {{0, 0, 0, 0}, {5, 5, 20, 99}, {5, 5, 16, 100}, {-1, 5, 20, 100}, {4, 0, 16, 0}};
  for (Case c : cases) {
    Frame f;
    f.Width = c.w;
    f.Height = c.h;
    f.Stride = c.stride;
    f.BGRA = std::span<const std::uint8_t>(px).first(c.bytes);
    auto out = e.Encode(f, false);
    EXPECT_FALSE(out.has_value()) << c.w << "x" << c.h;
  }
}

TEST(BGRAToRGBA, EveryLevelSwapsBlueAndRedAndSetsAlpha) {
  std::mt19937 rng(12);
  FakePicture p(37, 5, 37 * 4 + 12);
  p.Noise(rng);
  for (SimdLevel level : {SimdLevel::Scalar, SimdLevel::SSE2, SimdLevel::AVX2}) {
    SetSimdForTesting(level);
    std::vector<std::uint8_t> out(37 * 5 * 4);
    BGRAToRGBA(p.Px.data(), p.Stride, 37, out.data(), 0, 5);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 37; ++x) {
        const std::uint8_t* s = p.At(x, y);
        const std::uint8_t* d = &out[(y * 37 + x) * 4];
        ASSERT_EQ(d[0], s[2]);
        ASSERT_EQ(d[1], s[1]);
        ASSERT_EQ(d[2], s[0]);
        ASSERT_EQ(d[3], 255);
      }
  }
  SetSimdForTesting(BestSimd());
}

}  // namespace
}  // namespace fernlight::screen
