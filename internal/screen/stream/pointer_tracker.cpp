#include "internal/screen/stream/pointer_tracker.h"

namespace fernlight::screen {

std::pair<Pointer, bool> PointerTracker::Locate(base::MonoTime at) {
  if (!locator_) return {Pointer{}, false};
  if (last_ != base::MonoTime{} && at - last_ < every_) return {cached_, cachedOK_};
  last_ = at;
  const PointerPosition pos = locator_->Position();
  if (!pos.Ok) {
    cachedOK_ = false;
    return {Pointer{}, false};
  }
  for (const Monitor& m : monitors_) {
    if (m.Left <= pos.X && pos.X < m.Left + m.Width && m.Top <= pos.Y && pos.Y < m.Top + m.Height) {
      cached_ = {.Monitor = m.Index, .X = pos.X - m.Left, .Y = pos.Y - m.Top, .Visible = pos.Visible, .Known = true};
      cachedOK_ = true;
      return {cached_, true};
    }
  }
  cachedOK_ = false;
  return {Pointer{}, false};
}

}  // namespace fernlight::screen
