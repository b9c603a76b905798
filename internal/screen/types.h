// The types the whole screen package shares: pictures, monitors, the desktop state,
// the source and duplicator interfaces and the package's sentinel errors.
// The package never logs; its callers report what it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace fernlight::screen {

using Duration = std::chrono::nanoseconds;

// Sentinels, recognised through wrapping with base::Is.
extern const base::Error ErrTimeout;        // "no new frame"
extern const base::Error ErrAccessLost;     // "desktop duplication access lost"
extern const base::Error ErrSecureDesktop;  // "secure desktop is active"
extern const base::Error ErrNoMonitor;      // "no monitor to capture"

// The input desktop: only DesktopSecure changes what the capture loop does.
using DesktopState = int;
inline constexpr DesktopState DesktopUnknown = 0;
inline constexpr DesktopState DesktopNormal = 1;
inline constexpr DesktopState DesktopSecure = 2;

struct Monitor {
  int Index = 0;  // its position in the source's monitor list
  std::string Name;
  int Left = 0, Top = 0;  // virtual-desktop pixels
  int Width = 0, Height = 0;
  int Rotation = 0;  // 0, 90, 180 or 270
  double Scale = 1;  // DPI / 96
  bool Primary = false;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

struct Pointer {
  int Monitor = 0;   // Index of the monitor that holds the pointer
  int X = 0, Y = 0;  // relative to that monitor's top-left corner
  bool Visible = false;
  bool Known = false;  // the other fields are valid
  friend bool operator==(const Pointer&, const Pointer&) = default;
};

// Half-open, in picture coordinates.
struct Rect {
  int X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// One captured picture, or a pointer update without one. The pixels belong to the
// duplicator that made the frame and are reused by its next Next: a sink may read
// them only while it handles the frame.
struct Frame {
  int Monitor = 0;  // the active choice: a list position, or -1 for all screens
  int Width = 0, Height = 0;
  int Stride = 0;                      // bytes from one row to the next
  std::span<const std::uint8_t> BGRA;  // blue, green, red, alpha; empty for a pointer update
  std::vector<Rect> Dirty;             // empty: the whole picture changed
  bool Full = false;                   // the whole picture changed, Dirty ignored
  struct Pointer Pointer;

  bool PointerOnly() const { return BGRA.empty(); }
  bool WhollyChanged() const { return Full || Dirty.empty(); }
};

class Duplicator {
 public:
  virtual ~Duplicator() = default;
  virtual void Close() = 0;
  // Waits about timeout at most. No new picture: ErrTimeout, or no frame and no
  // error. Any other error: the duplicator is done and a new one must be opened.
  virtual base::Result<std::optional<Frame>> Next(Duration timeout) = 0;
};

// Optional: what kind of duplicator this is ("dxgi", "gdi", or kinds joined with "+").
class Kinder {
 public:
  virtual ~Kinder() = default;
  virtual std::string Kind() const = 0;
};

class Source {
 public:
  virtual ~Source() = default;
  virtual DesktopState Desktop() = 0;
  // The order of the list defines the monitors' positions.
  virtual base::Result<std::vector<Monitor>> Monitors() = 0;
  virtual base::Result<std::unique_ptr<Duplicator>> Open(int index) = 0;
};

// Told how long one step of opening the capture took ("monitors", "dxgi", ...),
// on the task that took it.
using StepTimes = std::function<void(std::string_view step, Duration took)>;

// Optional capabilities of a Source, found with dynamic_cast.
struct PointerPosition {
  int X = 0, Y = 0;  // virtual-desktop pixels
  bool Visible = false;
  bool Ok = false;  // false when the position cannot be read
};
class PointerLocator {
 public:
  virtual ~PointerLocator() = default;
  virtual PointerPosition Position() = 0;
};
class DesktopNamer {
 public:
  virtual ~DesktopNamer() = default;
  virtual std::string DesktopName() = 0;
};
class PointsArranger {
 public:
  virtual ~PointsArranger() = default;
  virtual bool ArrangesInPoints() = 0;
};

}  // namespace fernlight::screen
