#include "internal/brand/fake_png.h"

#include <zlib.h>

namespace fernlight::brand::fake {
namespace {

void put32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(char((v >> s) & 0xFF));
}

}  // namespace

std::string Chunk(std::string_view type, std::string_view data) {
  std::string out;
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body.append(data);
  out += body;
  put32(out, static_cast<std::uint32_t>(
                 crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return out;
}

std::string IHDR(std::uint32_t width, std::uint32_t height, int depth, int colour, int interlace) {
  std::string d;
  put32(d, width);
  put32(d, height);
  d.push_back(char(depth));
  d.push_back(char(colour));
  d.push_back(0);
  d.push_back(0);
  d.push_back(char(interlace));
  return Chunk("IHDR", d);
}

std::string Scanlines(int width, int height, int bytesPerPixel, int filter, unsigned seed) {
  std::string out;
  std::uint32_t x = seed * 2654435761u + 1;
  for (int y = 0; y < height; ++y) {
    out.push_back(char(filter));
    for (int i = 0; i < width * bytesPerPixel; ++i) {
      if (seed == 0) {
        out.push_back(char(0x40 + i % bytesPerPixel));
      } else {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out.push_back(char(x & 0xFF));
      }
    }
  }
  return out;
}

std::string Zlib(std::string_view data, int level) {
  uLongf n = compressBound(static_cast<uLong>(data.size()));
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), level);
  out.resize(n);
  return out;
}

std::string PNG(int width, int height, int colour, unsigned seed, int level) {
  const int bpp = colour == 2 ? 3 : 4;
  return std::string(kSignature) + IHDR(width, height, 8, colour) +
         Chunk("IDAT", Zlib(Scanlines(width, height, bpp, 0, seed), level)) + Chunk("IEND", "");
}

}  // namespace fernlight::brand::fake
