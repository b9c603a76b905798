#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/sha256.h"
#include "internal/brand/fake_png.h"
#include "internal/brand/provider_rules.h"

namespace fernlight::brand {
namespace {

constexpr std::string_view kNotNormalized = "provider artwork must be a complete normalized RGB/RGBA8 PNG";

std::string artworkError(std::string_view png, int w, int h, bool isIcon = false) {
  auto r = validateProviderArtwork("image/png", base::EncodeBase64(png), base::Sha256Hex(png), w, h, isIcon);
  return r ? "" : r.error().Text();
}

TEST(Sha256Hex, KnownDigest) {
  EXPECT_EQ(base::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ValidateProviderArtwork, StepsInOrder) {
  const std::string png = fake::PNG(4, 3);
  const std::string b64 = base::EncodeBase64(png);
  const std::string digest = base::Sha256Hex(png);
  struct tc {
    const char* name;
    std::string mime, base64, digest;
    int w, h;
    bool icon;
    std::string_view want;
  };
  const std::vector<tc> cases = {
      {"valid", "image/png", b64, digest, 4, 3, false, ""},
      {"valid icon", "image/png", b64, digest, 4, 3, true, ""},
      {"jpeg", "image/jpeg", b64, digest, 4, 3, false, "invalid provider artwork MIME or dimensions"},
      {"mime case", "image/PNG", b64, digest, 4, 3, false, "invalid provider artwork MIME or dimensions"},
      {"height 129", "image/png", b64, digest, 4, 129, false, "invalid provider artwork MIME or dimensions"},
      {"icon 65 wide", "image/png", b64, digest, 65, 3, true, "invalid provider artwork MIME or dimensions"},
      {"icon 100 wide", "image/png", b64, digest, 100, 3, true, "invalid provider artwork MIME or dimensions"},
      {"no base64", "image/png", "", digest, 4, 3, false, "provider artwork base64 exceeds limits"},
      {"base64 too long", "image/png", std::string(87388, 'A'), digest, 4, 3, false,
       "provider artwork base64 exceeds limits"},
      {"line break", "image/png", b64.substr(0, 8) + "\n" + b64.substr(8), digest, 4, 3, false,
       "provider artwork base64 must be canonical"},
      {"digest upper case", "image/png", b64, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", 4, 3,
       false, "provider artwork digest mismatch"},
      {"other digest", "image/png", b64, base::Sha256Hex("abc"), 4, 3, false, "provider artwork digest mismatch"},
      {"wrong size", "image/png", b64, digest, 5, 3, false, kNotNormalized},
  };
  for (const auto& c : cases) {
    auto r = validateProviderArtwork(c.mime, c.base64, c.digest, c.w, c.h, c.icon);
    EXPECT_EQ(r ? "" : r.error().Text(), c.want) << c.name;
  }
  auto ok = validateProviderArtwork("image/png", b64, digest, 4, 3, false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->PNG, png);
  EXPECT_EQ(ok->Digest, digest);
  EXPECT_EQ(ok->Width, 4);
  EXPECT_EQ(ok->Height, 3);
}

TEST(ValidateProviderArtwork, DecodedSizeLimit) {
  // 87384 characters, the most allowed, decode to 65536, 65537 or 65538 bytes.
  for (std::size_t n : {65537u, 65538u}) {
    const std::string bytes(n, 'x');
    ASSERT_EQ(base::EncodeBase64(bytes).size(), 87384u);
    EXPECT_EQ(artworkError(bytes, 4, 3), "provider artwork exceeds 64KiB") << n;
  }
  EXPECT_EQ(artworkError(std::string(65536, 'x'), 4, 3), kNotNormalized);
  EXPECT_EQ(artworkError(std::string(65539, 'x'), 4, 3), "provider artwork base64 exceeds limits");
}

TEST(ProviderNormalizedPNG, Accepts) {
  EXPECT_TRUE(providerNormalizedPNG(fake::PNG(1, 1), 1, 1));
  EXPECT_TRUE(providerNormalizedPNG(fake::PNG(7, 5, 2), 7, 5));
  EXPECT_TRUE(providerNormalizedPNG(fake::PNG(512, 128, 6, 3), 512, 128));
  // Every filter type, and image data split over several chunks.
  for (int filter = 0; filter <= 4; ++filter) {
    const std::string z = fake::Zlib(fake::Scanlines(9, 4, 4, filter, 7));
    const std::string png = std::string(fake::kSignature) + fake::IHDR(9, 4) + fake::Chunk("IDAT", z.substr(0, 5)) +
                            fake::Chunk("IDAT", "") + fake::Chunk("IDAT", z.substr(5)) + fake::Chunk("IEND", "");
    EXPECT_TRUE(providerNormalizedPNG(png, 9, 4)) << filter;
  }
}

TEST(ProviderNormalizedPNG, Refuses) {
  const std::string sig(fake::kSignature);
  const std::string ihdr = fake::IHDR(4, 3);
  const std::string scan = fake::Scanlines(4, 3, 4);
  const std::string idat = fake::Chunk("IDAT", fake::Zlib(scan));
  const std::string iend = fake::Chunk("IEND", "");
  const std::string good = sig + ihdr + idat + iend;
  ASSERT_TRUE(providerNormalizedPNG(good, 4, 3));

  std::string badCRC = good;
  badCRC[sig.size() + ihdr.size() + 10] ^= 1;
  std::string badSig = good;
  badSig[1] = 'Q';
  std::string longLen = good;
  longLen[sig.size() + ihdr.size() + 2] = 0x7F;  // IDAT length past the end

  std::string withDict;
  {
    // A stream that asks for a preset dictionary: FDICT set, header check kept.
    std::string z = fake::Zlib(scan);
    unsigned cmf = static_cast<unsigned char>(z[0]);
    unsigned flg = (static_cast<unsigned char>(z[1]) & 0xC0) | 0x20;
    flg += 31 - ((cmf * 256 + flg) % 31);
    z[1] = char(flg);
    z.insert(2, std::string("\0\0\0\1", 4));
    withDict = sig + ihdr + fake::Chunk("IDAT", z) + iend;
  }
  std::string badAdler;
  {
    std::string z = fake::Zlib(scan);
    z.back() ^= 1;
    badAdler = sig + ihdr + fake::Chunk("IDAT", z) + iend;
  }

  struct tc {
    const char* name;
    std::string png;
  };
  const std::vector<tc> cases = {
      {"empty", ""},
      {"signature only", sig},
      {"bad signature", badSig},
      {"no IEND", sig + ihdr + idat},
      {"bytes after IEND", good + "x"},
      {"chunk after IEND", good + iend},
      {"IEND with data", sig + ihdr + idat + fake::Chunk("IEND", "x")},
      {"IEND before IDAT", sig + ihdr + iend},
      {"IDAT before IHDR", sig + idat + ihdr + iend},
      {"two IHDR", sig + ihdr + ihdr + idat + iend},
      {"gAMA", sig + ihdr + fake::Chunk("gAMA", std::string("\0\0\xB1\x8F", 4)) + idat + iend},
      {"tEXt", sig + ihdr + idat + fake::Chunk("tEXt", std::string("a\0b", 3)) + iend},
      {"sRGB after header", sig + ihdr + fake::Chunk("sRGB", std::string(1, '\0')) + idat + iend},
      {"PLTE", sig + ihdr + fake::Chunk("PLTE", "abc") + idat + iend},
      {"lower-case IDAT", sig + ihdr + fake::Chunk("idat", fake::Zlib(scan)) + iend},
      {"bad CRC", badCRC},
      {"length past the end", longLen},
      {"interlaced", sig + fake::IHDR(4, 3, 8, 6, 1) + idat + iend},
      {"depth 16", sig + fake::IHDR(4, 3, 16, 6) + fake::Chunk("IDAT", fake::Zlib(fake::Scanlines(4, 3, 8))) + iend},
      {"palette", sig + fake::IHDR(4, 3, 8, 3) + fake::Chunk("IDAT", fake::Zlib(fake::Scanlines(4, 3, 1))) + iend},
      {"grey", sig + fake::IHDR(4, 3, 8, 0) + fake::Chunk("IDAT", fake::Zlib(fake::Scanlines(4, 3, 1))) + iend},
      {"grey alpha", sig + fake::IHDR(4, 3, 8, 4) + fake::Chunk("IDAT", fake::Zlib(fake::Scanlines(4, 3, 2))) + iend},
      {"other width", sig + fake::IHDR(5, 3) + idat + iend},
      {"one byte short", sig + ihdr + fake::Chunk("IDAT", fake::Zlib(scan.substr(1))) + iend},
      {"one byte more", sig + ihdr + fake::Chunk("IDAT", fake::Zlib(scan + "x")) + iend},
      {"bytes after the stream", sig + ihdr + fake::Chunk("IDAT", fake::Zlib(scan) + "x") + iend},
      {"stream cut", sig + ihdr + fake::Chunk("IDAT", fake::Zlib(scan).substr(0, 10)) + iend},
      {"preset dictionary", withDict},
      {"bad checksum", badAdler},
      {"raw deflate", sig + ihdr + fake::Chunk("IDAT", fake::Zlib(scan).substr(2)) + iend},
      {"filter type 5", sig + ihdr + fake::Chunk("IDAT", fake::Zlib(fake::Scanlines(4, 3, 4, 5))) + iend},
  };
  for (const auto& c : cases) EXPECT_FALSE(providerNormalizedPNG(c.png, 4, 3)) << c.name;
  EXPECT_EQ(artworkError(sig + ihdr + idat + iend + "x", 4, 3), kNotNormalized);
}

}  // namespace
}  // namespace fernlight::brand
