// The decisions of desktop duplication that depend only on what the system
// reported (frame information, the texture's format, the output's rotation, the
// results of the metadata calls), apart from the COM calls that fetch them, and
// the turning of a rotated output's picture upright.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "internal/screen/com_result.h"
#include "internal/screen/types.h"

namespace fernlight::screen {

// DXGI_MODE_ROTATION in degrees: ROTATE90 (2), ROTATE180 (3), ROTATE270 (4); else 0.
int rotationDegrees(std::uint32_t modeRotation);
// One of the four 32-bit BGRA formats (87, 88, 91, 93).
bool isBGRA32(std::uint32_t format);
// AcquireNextFrame's wait: whole milliseconds, rounded down, at least 1.
std::uint32_t acquireTimeoutMs(Duration timeout);
// A dirty RECT as a half-open rectangle between its corners, whichever way round.
Rect normalise(const rect& r);

struct turned {
  int width = 0, height = 0;
};
// src's w x h picture (rows pitch bytes apart, only 4w bytes of each read) turned by
// r degrees into dst, tightly packed; dst's storage is reused when large enough.
turned RotateBGRAInto(std::vector<std::uint8_t>& dst, std::span<const std::uint8_t> src, int pitch, int w, int h,
                      int r);

// What DXGI_OUTDUPL_FRAME_INFO says, as far as the decisions need it.
struct frameInfo {
  std::int64_t LastPresentTime = 0;
  std::int64_t LastMouseUpdateTime = 0;
  std::uint32_t AccumulatedFrames = 0;
  int PointerX = 0, PointerY = 0;
  bool PointerVisible = false;
  std::uint32_t TotalMetadataBufferSize = 0;
};

// A metadata call: (size, buffer, bytes written) → result code.
using metadataCall = std::function<std::uint32_t(std::uint32_t size, std::uint8_t* buf, std::uint32_t* bytes)>;

// One duplication's memory between pictures: the pointer, the bad-format count and
// whether the next picture must be whole.
class dxgiRules {
 public:
  Pointer pointer;  // the latest the duplication reported
  int badFormat = 0;

  // Takes the pointer news of a frame; true when the mouse was updated.
  bool NotePointer(const frameInfo& fi);
  // No new picture in this frame (nothing presented, or nothing accumulated).
  static bool NoPicture(const frameInfo& fi) { return fi.LastPresentTime == 0 || fi.AccumulatedFrames == 0; }

  enum class FormatVerdict { Good, Skip, Refuse };
  // A picture's texture format; Refuse from the tenth bad one in a row on.
  FormatVerdict CheckFormat(std::uint32_t format);
  // "desktop duplication gives pixel format %d, not 32 bit BGRA (HDR desktop?)".
  static std::string badFormatText(std::uint32_t format);

  struct Changed {
    bool full = true;
    std::vector<Rect> dirty;
  };
  // The changed rectangles of a picture of an output turned by rotation degrees;
  // meta is the reused metadata buffer.
  Changed Dirty(int rotation, std::uint32_t metadataSize, std::vector<std::uint8_t>& meta,
                const metadataCall& moveRects, const metadataCall& dirtyRects);

  enum class Hand { Picture, PointerOnly, Nothing };
  // What a picture whose changes are c comes to.
  static Hand AfterDirty(const Changed& c, bool mouseUpdated) {
    if (c.full || !c.dirty.empty()) return Hand::Picture;
    return mouseUpdated ? Hand::PointerOnly : Hand::Nothing;
  }

 private:
  // Pictures were skipped: their changes are lost, so the next one is whole.
  bool wholeNext_ = false;
};

}  // namespace fernlight::screen
