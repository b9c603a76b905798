// GDI capture of one monitor, the fallback of desktop duplication, and the GDI
// monitor list. Pictures never contain the pointer; viewers draw it.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/screen/capture/capture_wait_windows.h"
#include "internal/screen/capture/gdi_pictures.h"
#include "internal/screen/types.h"
#include "internal/win/gdi_windows.h"

namespace fernlight::screen {

// Every display monitor, in EnumDisplayMonitors' order.
base::Result<std::vector<Monitor>> enumerateGDIMonitors();
// The display's orientation in degrees (0 when it cannot be read).
int displayRotation(const std::string& deviceName);

class gdiDuplicator final : public Duplicator, public Kinder {
 public:
  ~gdiDuplicator() override { Close(); }
  std::string Kind() const override { return "gdi"; }
  void Close() override;
  // Copies the monitor's area; a picture that did not change is answered after the
  // whole time-out, as a pointer-only frame when the pointer moved, else ErrTimeout.
  base::Result<std::optional<Frame>> Next(Duration timeout) override;

  Monitor monitor;

 private:
  friend base::Result<std::unique_ptr<gdiDuplicator>> openGDIOn(const Monitor& m);
  win::WindowDC screen_;
  win::MemoryDC mem_;
  win::GdiObject<HBITMAP> bitmap_;
  win::Selection selected_;  // the DIB section in mem_
  void* bits_ = nullptr;
  gdiPictures pics_;
  std::unique_ptr<captureWait> wait_;
};

// The monitor at position index of the GDI list.
base::Result<std::unique_ptr<gdiDuplicator>> openGDI(int index);
// The GDI monitor that is m (by name, else by rectangle): its Index, Rotation, Scale
// and Primary come from the GDI list.
base::Result<std::unique_ptr<gdiDuplicator>> openGDIMonitor(const Monitor& m);
// The capture of GDI monitor m.
base::Result<std::unique_ptr<gdiDuplicator>> openGDIOn(const Monitor& m);

// Per-monitor DPI awareness (version 2) for the calling thread, where the system has it.
void SetThreadPerMonitorDPIAware();

}  // namespace fernlight::screen
