// Hand-built PNG files for the tests: each part on its own, so that a test can
// break exactly one rule.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fernlight::brand::fake {

inline constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};

// One chunk with its length and CRC.
std::string Chunk(std::string_view type, std::string_view data);
std::string IHDR(std::uint32_t width, std::uint32_t height, int depth = 8, int colour = 6, int interlace = 0);
// Scanlines of a picture: each row its filter byte, then pixels of a pattern
// that depends on seed (seed 0: one plain colour).
std::string Scanlines(int width, int height, int bytesPerPixel, int filter = 0, unsigned seed = 0);
// A zlib stream of data (level 0 stores it, which keeps the size predictable).
std::string Zlib(std::string_view data, int level = 9);
// A whole PNG: signature, IHDR, one IDAT and IEND.
std::string PNG(int width, int height, int colour = 6, unsigned seed = 0, int level = 9);

}  // namespace fernlight::brand::fake
