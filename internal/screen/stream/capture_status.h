// What the capture loop tells its sink about itself: the state word, the reason,
// the monitors and the view it captures, and the status's JSON form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/contract/json.h"
#include "internal/screen/pixels/composite.h"
#include "internal/screen/types.h"

namespace fernlight::screen {

// The capture state word of a Status.
using State = std::string;
inline constexpr std::string_view kStateCapturing = "capturing";
inline constexpr std::string_view kStateNoMonitor = "no_monitor";
inline constexpr std::string_view kStatePausedSecureDesktop = "paused_secure_desktop";
inline constexpr std::string_view kStateReinitialising = "reinitialising";
inline constexpr std::string_view kStateStopped = "stopped";

// What the capture is doing.
struct Status {
  screen::State State;
  std::string Reason;
  std::vector<Monitor> Monitors;
  int Active = 0;  // list position, -1 for all screens
  double FPS = 0;
  std::string Source;   // the duplicator's kind
  std::string Desktop;  // the desktop name where the source reports one
  std::optional<screen::View> View;
  bool AllScreens = false;
  bool FollowPointer = false;
  friend bool operator==(const Status&, const Status&) = default;
};

// {"index":..,"name":..,...}: every member, in the record's order.
void WriteMonitor(contract::Writer& w, const Monitor& m);
std::string MonitorJSON(const Monitor& m);
// The status's members into an object the caller has opened, so that a caller
// can add members of its own.
void WriteStatusMembers(contract::Writer& w, const Status& s);
std::string StatusJSON(const Status& s);

}  // namespace fernlight::screen
