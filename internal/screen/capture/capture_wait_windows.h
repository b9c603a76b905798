// Waits of a capture precise enough for 60 pictures a second: a high-resolution
// waitable timer where the system has one (Windows 10 1803 on), else the process's
// timer resolution raised to 1 ms for as long as this lives, so only while a
// capture runs.
#pragma once

#include "internal/screen/types.h"
#include "internal/win/owned_windows.h"

namespace fernlight::screen {

class captureWait {
 public:
  captureWait();
  ~captureWait();
  captureWait(const captureWait&) = delete;
  captureWait& operator=(const captureWait&) = delete;

  void Sleep(Duration d);
  bool HighResolution() const { return bool(timer_); }
  bool RaisedResolution() const { return raised_; }

 private:
  win::Handle timer_;
  bool raised_ = false;
};

}  // namespace fernlight::screen
