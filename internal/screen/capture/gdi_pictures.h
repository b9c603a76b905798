// The part of GDI capture that needs no GDI: finding a monitor again in a fresh
// monitor list, and the picture handed on last, which tells a new copy of the
// screen from an unchanged one and says what changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/screen/types.h"

namespace fernlight::screen {

// m in list: by name when m has one, else (or when no name matches) by its
// rectangle. Letter case counts.
std::optional<Monitor> findMonitor(const std::vector<Monitor>& list, const Monitor& m);

// One monitor's picture (width x height BGRA, rows packed), as handed on last.
// Take compares a new copy of the screen with it and brings over only the rows
// that changed, so a still screen costs one reading of each.
class gdiPictures {
 public:
  enum class Verdict {
    Picture,      // a new picture: Picture(), with Full or the Dirty rectangles
    PointerOnly,  // the picture stands, the pointer moved
    Unchanged,    // neither changed: nothing to hand on
  };
  struct Outcome {
    Verdict verdict = Verdict::Unchanged;
    bool full = false;
    std::vector<Rect> dirty;  // one rectangle around every changed pixel
  };

  // A zeroed picture of width x height; the next one is whole.
  void Reset(int width, int height);
  void Clear();
  // The verdict for shot, a copy of the screen (at least width x height x 4 bytes),
  // with pointer p.
  Outcome Take(std::span<const std::uint8_t> shot, const Pointer& p);
  // Take, as the duplicator's answer: a frame with the picture, a pointer-only
  // frame, or ErrTimeout; when the picture stands, sleep(timeout) comes first.
  base::Result<std::optional<Frame>> Hand(std::span<const std::uint8_t> shot, const Pointer& p, Duration timeout,
                                          const std::function<void(Duration)>& sleep);
  // The picture handed on last; its rows change only inside Take.
  std::span<const std::uint8_t> Picture() const { return pic_; }

 private:
  struct changed {
    int top, bottom, left, right;  // rows [top, bottom), columns [left, right); empty when top >= bottom
  };
  // Compares rows [y0, y1) of shot with the picture and brings the ones that differ over.
  changed takeRows(const std::uint8_t* shot, int y0, int y1);

  int width_ = 0, height_ = 0;
  std::vector<std::uint8_t> pic_;
  bool first_ = true;
  Pointer pointer_;  // as last handed on
};

}  // namespace fernlight::screen
