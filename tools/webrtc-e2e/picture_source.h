// Where the end-to-end answerer's pictures come from: the live test encoder where
// libx264 is at hand, or a stream recorded by record_h264.py (the Windows build).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace fernlight::e2e {

class PictureSource {
 public:
  virtual ~PictureSource() = default;
  // The next access unit, Annex B.
  virtual base::Result<std::vector<std::uint8_t>> Next() = 0;
  virtual void RequestKeyframe() = 0;
};

// The live encoder at a fixed bit rate, a key frame every keyframeInterval pictures
// unless one is asked for sooner, with the time painted into each picture when clock
// is set (H264SourceOptions::clock); an error in a build without it.
base::Result<std::unique_ptr<PictureSource>> LiveSource(int width, int height, int bitrateKbps = 600,
                                                        int keyframeInterval = 90, bool clock = false);
// A recorded stream, played in a loop from its first access unit.
base::Result<std::unique_ptr<PictureSource>> RecordedSource(const std::string& path);

}  // namespace fernlight::e2e
