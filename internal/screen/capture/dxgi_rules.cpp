#include "internal/screen/capture/dxgi_rules.h"

#include <algorithm>
#include <cstring>

namespace fernlight::screen {

int rotationDegrees(std::uint32_t modeRotation) {
  switch (modeRotation) {
    case 2: return 90;
    case 3: return 180;
    case 4: return 270;
    default: return 0;
  }
}

bool isBGRA32(std::uint32_t format) { return format == 87 || format == 88 || format == 91 || format == 93; }

std::uint32_t acquireTimeoutMs(Duration timeout) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  if (ms < 1) return 1;
  if (ms > 0x7FFFFFFF) return 0x7FFFFFFF;
  return static_cast<std::uint32_t>(ms);
}

Rect normalise(const rect& r) {
  return Rect{.X0 = std::min(r.Left, r.Right),
              .Y0 = std::min(r.Top, r.Bottom),
              .X1 = std::max(r.Left, r.Right),
              .Y1 = std::max(r.Top, r.Bottom)};
}

turned RotateBGRAInto(std::vector<std::uint8_t>& dst, std::span<const std::uint8_t> src, int pitch, int w, int h,
                      int r) {
  const bool across = r == 90 || r == 270;
  const int ow = across ? h : w, oh = across ? w : h;
  const std::size_t bytes = std::size_t(w) * std::size_t(h) * 4;
  if (dst.capacity() < bytes) {
    dst = std::vector<std::uint8_t>(bytes);
  } else {
    dst.resize(bytes);
  }
  std::uint8_t* out = dst.data();
  auto px = [&](int x, int y) { return src.data() + std::size_t(y) * pitch + 4 * std::size_t(x); };
  auto put = [&](int x, int y, const std::uint8_t* from) { std::memcpy(out + (std::size_t(y) * ow + x) * 4, from, 4); };
  switch (r) {
    case 90:
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) put(h - 1 - y, x, px(x, y));
      }
      break;
    case 180:
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) put(w - 1 - x, h - 1 - y, px(x, y));
      }
      break;
    case 270:
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) put(y, w - 1 - x, px(x, y));
      }
      break;
    default:
      for (int y = 0; y < h; ++y) std::memcpy(out + std::size_t(y) * w * 4, px(0, y), std::size_t(w) * 4);
  }
  return {ow, oh};
}

bool dxgiRules::NotePointer(const frameInfo& fi) {
  if (fi.LastMouseUpdateTime == 0) return false;
  pointer = Pointer{.Monitor = 0, .X = fi.PointerX, .Y = fi.PointerY, .Visible = fi.PointerVisible, .Known = true};
  return true;
}

std::string dxgiRules::badFormatText(std::uint32_t format) {
  return "desktop duplication gives pixel format " + std::to_string(format) + ", not 32 bit BGRA (HDR desktop?)";
}

dxgiRules::FormatVerdict dxgiRules::CheckFormat(std::uint32_t format) {
  if (isBGRA32(format)) {
    badFormat = 0;
    return FormatVerdict::Good;
  }
  ++badFormat;
  wholeNext_ = true;
  return badFormat < 10 ? FormatVerdict::Skip : FormatVerdict::Refuse;
}

dxgiRules::Changed dxgiRules::Dirty(int rotation, std::uint32_t metadataSize, std::vector<std::uint8_t>& meta,
                                    const metadataCall& moveRects, const metadataCall& dirtyRects) {
  Changed c;
  if (wholeNext_) {
    wholeNext_ = false;
    return c;
  }
  if (metadataSize == 0 || rotation != 0) return c;
  if (meta.capacity() < metadataSize) meta = std::vector<std::uint8_t>(metadataSize);
  meta.resize(metadataSize);
  std::uint32_t moveBytes = 0;
  if (hresultFailed(moveRects(metadataSize, meta.data(), &moveBytes)) || moveBytes != 0) return c;
  std::uint32_t dirtyBytes = 0;
  if (hresultFailed(dirtyRects(metadataSize, meta.data(), &dirtyBytes))) return c;
  c.full = false;
  const std::uint32_t n = std::min(dirtyBytes, metadataSize) / sizeof(rect);
  c.dirty.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    rect r;
    std::memcpy(&r, meta.data() + i * sizeof(rect), sizeof(rect));
    c.dirty.push_back(normalise(r));
  }
  return c;
}

}  // namespace fernlight::screen
