// The provider's pictures: canonical base64, digest and a strict PNG check that
// walks the chunks, inflates the image data to its exact size and unfilters it.
#include <zlib.h>

#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/byte_order.h"
#include "internal/base/sha256.h"
#include "internal/brand/provider_rules.h"

namespace fernlight::brand {
namespace {

constexpr std::size_t kMaxBase64 = 87384;  // the standard encoding of 65536 bytes
constexpr std::size_t kMaxPicture = 65536;

int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Reverses the scanline filters in place; false for an unknown filter type.
bool unfilter(std::vector<unsigned char>& data, std::size_t rows, std::size_t stride, std::size_t bpp) {
  const std::size_t line = stride + 1;
  for (std::size_t y = 0; y < rows; ++y) {
    unsigned char* cur = data.data() + y * line + 1;
    const unsigned char* prev = y == 0 ? nullptr : data.data() + (y - 1) * line + 1;
    const unsigned char type = cur[-1];
    for (std::size_t x = 0; x < stride; ++x) {
      const int a = x >= bpp ? cur[x - bpp] : 0;
      const int b = prev ? prev[x] : 0;
      const int c = prev && x >= bpp ? prev[x - bpp] : 0;
      int add = 0;
      switch (type) {
        case 0: break;
        case 1: add = a; break;
        case 2: add = b; break;
        case 3: add = (a + b) / 2; break;
        case 4: add = paeth(a, b, c); break;
        default: return false;
      }
      cur[x] = static_cast<unsigned char>(cur[x] + add);
    }
  }
  return true;
}

// Inflates one zlib stream to exactly want bytes: nothing more, nothing after
// its end, its checksum right.
bool inflateExact(const std::vector<unsigned char>& in, std::size_t want, std::vector<unsigned char>& out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  out.assign(want + 1, 0);  // one byte more shows an excess
  z.next_in = const_cast<unsigned char*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_OK && (z.avail_out == 0 || z.avail_in == 0)) break;
  }
  const bool ok = rc == Z_STREAM_END && z.total_out == want && z.avail_in == 0;
  inflateEnd(&z);
  out.resize(want);
  return ok;
}

}  // namespace

bool providerNormalizedPNG(std::string_view png, std::int64_t width, std::int64_t height) {
  static constexpr unsigned char kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  const auto* p = reinterpret_cast<const unsigned char*>(png.data());
  const std::size_t n = png.size();
  const std::span<const std::uint8_t> bytes(p, n);
  if (n < 8 || std::memcmp(p, kSignature, 8) != 0) return false;

  enum class walk { start, header, data, ended };
  walk state = walk::start;
  std::size_t bpp = 0;
  std::vector<unsigned char> idat;
  std::size_t off = 8;
  while (state != walk::ended) {
    if (n - off < 12) return false;
    const std::uint32_t len = base::byteorder::Get32(bytes, off);
    if (len > n - off - 12) return false;
    const unsigned char* type = p + off + 4;
    const unsigned char* body = p + off + 8;
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), type, 4 + len);
    if (crc != base::byteorder::Get32(bytes, off + 8 + len)) return false;
    const std::string_view t(reinterpret_cast<const char*>(type), 4);
    if (t == "IHDR") {
      if (state != walk::start || len != 13) return false;
      if (base::byteorder::Get32(bytes, off + 8) != std::uint64_t(width) ||
          base::byteorder::Get32(bytes, off + 12) != std::uint64_t(height)) {
        return false;
      }
      const unsigned depth = body[8], colour = body[9];
      if (depth != 8 || (colour != 2 && colour != 6) || body[10] != 0 || body[11] != 0 || body[12] != 0) {
        return false;
      }
      bpp = colour == 2 ? 3 : 4;
      state = walk::header;
    } else if (t == "IDAT") {
      if (state != walk::header && state != walk::data) return false;
      idat.insert(idat.end(), body, body + len);
      state = walk::data;
    } else if (t == "IEND") {
      if (state != walk::data || len != 0 || off + 12 != n) return false;
      state = walk::ended;
    } else {
      return false;
    }
    off += 12 + len;
  }

  const std::size_t stride = static_cast<std::size_t>(width) * bpp;
  const std::size_t want = static_cast<std::size_t>(height) * (stride + 1);
  std::vector<unsigned char> raw;
  if (!inflateExact(idat, want, raw)) return false;
  // The full decode: every scanline must carry a known filter.
  return unfilter(raw, static_cast<std::size_t>(height), stride, bpp);
}

base::Result<ProviderArtwork> validateProviderArtwork(std::string_view mime, std::string_view base64,
                                                      std::string_view digest, std::int64_t width, std::int64_t height,
                                                      bool isIcon) {
  static const base::Error errShape = base::NewError("invalid provider artwork MIME or dimensions");
  static const base::Error errLimits = base::NewError("provider artwork base64 exceeds limits");
  static const base::Error errCanonical = base::NewError("provider artwork base64 must be canonical");
  static const base::Error errSize = base::NewError("provider artwork exceeds 64KiB");
  static const base::Error errDigest = base::NewError("provider artwork digest mismatch");
  static const base::Error errPNG = base::NewError("provider artwork must be a complete normalized RGB/RGBA8 PNG");

  const std::int64_t maxW = isIcon ? 64 : 512, maxH = isIcon ? 64 : 128;
  if (mime != "image/png" || width < 1 || width > maxW || height < 1 || height > maxH) return base::Fail(errShape);
  if (base64.empty() || base64.size() > kMaxBase64) return base::Fail(errLimits);
  auto bytes = base::DecodeBase64(base64);
  if (!bytes || base::EncodeBase64(*bytes) != base64) return base::Fail(errCanonical);
  if (bytes->size() > kMaxPicture) return base::Fail(errSize);
  if (!providerDigest.Match(digest) || base::Sha256Hex(*bytes) != digest) return base::Fail(errDigest);
  if (!providerNormalizedPNG(*bytes, width, height)) return base::Fail(errPNG);
  return ProviderArtwork{.PNG = std::move(*bytes), .Width = width, .Height = height, .Digest = std::string(digest)};
}

}  // namespace fernlight::brand
