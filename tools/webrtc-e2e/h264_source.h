// A test-only H.264 source: a moving test picture encoded with libx264 into Annex B
// access units that a browser decodes as constrained baseline (profile-level-id
// 42e01f, packetization-mode 1). The native end-to-end answerer streams it; the
// product never links it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "internal/base/error.h"

namespace fernlight::e2e {

struct H264SourceOptions {
  // Even sizes from 16 up, at most 3600 macroblocks (1280x720): level 3.1's limit.
  int width = 320;
  int height = 240;
  int fps = 30;
  int bitrate_kbps = 600;
  int keyframe_interval = 90;  // pictures between key frames when none is asked for
  // Paints each picture's time of painting for a viewer to read back: the low 32 bits
  // of the Unix time in milliseconds as a row of 32 square cells of ClockCell(width)
  // pixels at (cell, cell), bit 31 first, dark for 1, each cell's complement in the
  // row below.
  bool clock = false;
};

struct AccessUnit {
  std::vector<std::uint8_t> bytes;  // NAL units, each after a start code (00 00 01 or 00 00 00 01)
  bool keyframe = false;            // an IDR picture, SPS and PPS in front
  std::int64_t index = 0;           // picture number, from 0
};

class H264Source {
 public:
  static base::Result<std::unique_ptr<H264Source>> Create(const H264SourceOptions& options);
  ~H264Source();
  H264Source(const H264Source&) = delete;
  H264Source& operator=(const H264Source&) = delete;

  // Encodes the next picture; the first one, and the first after RequestKeyframe,
  // is a key frame.
  base::Result<AccessUnit> Next();
  // Encodes a BGRA picture of the source's size (stride bytes a row) instead.
  base::Result<AccessUnit> Encode(std::span<const std::uint8_t> bgra, int stride);
  void RequestKeyframe() { key_wanted_ = true; }
  // The clock's cell size in pixels for a picture this wide.
  static int ClockCell(int width) { return std::max(2, width / 40 / 2 * 2); }

  const H264SourceOptions& options() const { return options_; }

 private:
  struct Encoder;
  H264Source(const H264SourceOptions& options, std::unique_ptr<Encoder> encoder);
  void Paint();
  base::Result<AccessUnit> EncodePicture();

  H264SourceOptions options_;
  std::unique_ptr<Encoder> encoder_;
  std::int64_t index_ = 0;
  bool key_wanted_ = true;
};

}  // namespace fernlight::e2e
