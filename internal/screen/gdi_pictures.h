// The part of GDI capture that needs no GDI: finding a monitor again in a fresh
// monitor list, and the pair of picture buffers that tells a new picture from an
// unchanged one and says what changed.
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

// Two buffers of one monitor's pictures (width x height BGRA, rows packed): the
// copy of the screen goes into Buffer(), and Take compares it with the picture
// handed on before.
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

  // Zeroed buffers for width x height; the next picture is whole.
  void Reset(int width, int height);
  void Clear();
  std::span<std::uint8_t> Buffer() { return buf_; }
  // After the copy into Buffer(): the verdict for it with pointer p.
  Outcome Take(const Pointer& p);
  // Take, as the duplicator's answer: a frame with the picture, a pointer-only
  // frame, or ErrTimeout; when the picture stands, sleep(timeout) comes first.
  base::Result<std::optional<Frame>> Hand(const Pointer& p, Duration timeout,
                                          const std::function<void(Duration)>& sleep);
  // The picture handed on last.
  std::span<const std::uint8_t> Picture() const { return prev_; }

 private:
  int width_ = 0, height_ = 0;
  std::vector<std::uint8_t> buf_, prev_;
  bool first_ = true;
  Pointer pointer_;  // as last handed on
};

}  // namespace fernlight::screen
