#include "internal/brand/icon.h"

#include <cstdint>

namespace fernlight::brand {
namespace {

std::uint32_t le(std::string_view d, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(d[at + i]);
  return v;
}

}  // namespace

base::Result<std::vector<Image>> parseICO(std::string_view data) {
  static const base::Error errNotIcon = base::NewError("not an icon file");
  static const base::Error errTruncated = base::NewError("icon directory is truncated");
  static const base::Error errOutside = base::NewError("icon image lies outside the file");

  if (data.size() < 6 || le(data, 0, 2) != 0 || le(data, 2, 2) != 1) return base::Fail(errNotIcon);
  const std::size_t count = le(data, 4, 2);
  if (count == 0 || data.size() < 6 + 16 * count) return base::Fail(errTruncated);
  std::vector<Image> images;
  images.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = 6 + 16 * i;
    const std::uint64_t size = le(data, entry + 8, 4);
    const std::uint64_t offset = le(data, entry + 12, 4);
    if (size == 0 || offset + size > data.size()) return base::Fail(errOutside);
    const int width = static_cast<unsigned char>(data[entry]);
    images.push_back(Image{.Size = width == 0 ? 256 : width, .PNG = data.substr(offset, size)});
  }
  return images;
}

base::Result<std::vector<Image>> Images() { return parseICO(ICO()); }

std::optional<Image> Best(const std::vector<Image>& images, int size) {
  const Image* fit = nullptr;
  const Image* largest = nullptr;
  for (const Image& im : images) {
    if (im.Size >= size && (!fit || im.Size < fit->Size)) fit = &im;
    if (!largest || im.Size > largest->Size) largest = &im;
  }
  if (fit) return *fit;
  if (largest) return *largest;
  return std::nullopt;
}

}  // namespace fernlight::brand
