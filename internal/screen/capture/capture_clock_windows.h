// The clock for the capture task: the real clock's time, with timers that fire
// within a fraction of a millisecond, so that the capture loop can pace 60 pictures
// a second; the process's usual waits round up to its timer tick (15.6 ms unless
// raised). A high-resolution waitable timer does it where the system has one
// (Windows 10 1803 on); elsewhere waits are to the millisecond while a capture
// holds the timer resolution raised (captureWait). One for the process; its
// thread starts with the first timer and is joined when the process ends.
#pragma once

#include <memory>

#include "internal/base/clock.h"

namespace fernlight::screen {

std::shared_ptr<base::Clock> CaptureClock();

}  // namespace fernlight::screen
