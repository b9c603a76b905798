// Where the pointer is, in the terms of the capture: the monitor it is on and
// its place on that monitor, asked of the source's locator at most once every
// interval; in between, the last answer stands.
#pragma once

#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/screen/types.h"

namespace fernlight::screen {

class PointerTracker {
 public:
  // locator may be null (the source cannot say): nothing is ever known. The
  // monitors are the captured list and must outlive the tracker.
  PointerTracker(PointerLocator* locator, const std::vector<Monitor>& monitors, base::Duration every)
      : locator_(locator), monitors_(monitors), every_(every) {}

  // The pointer at time at, and whether it is on one of the monitors.
  std::pair<Pointer, bool> Locate(base::MonoTime at);

 private:
  PointerLocator* locator_;
  const std::vector<Monitor>& monitors_;
  base::Duration every_;
  base::MonoTime last_{};
  Pointer cached_;
  bool cachedOK_ = false;
};

}  // namespace fernlight::screen
