// Reaching beyond the person's own rights: the session handed over to a copy started
// as administrator (handover.h, command_line.h), and the agent installer
// (installer.h). elevation_windows.h has the Windows side.
#pragma once

#include <cstdint>
#include <string>

#include "cmd/kt-fernlight/elevation/command_line.h"
#include "cmd/kt-fernlight/elevation/handover.h"
#include "cmd/kt-fernlight/elevation/installer.h"
#include "internal/base/error.h"

namespace fernlight::app {

// The person said no to the elevation prompt.
extern const base::Error errNotAllowed;

// Which Windows session and user the process runs as.
struct Identity {
  std::uint32_t SessionID = 0;
  std::string SID;  // S-1-...
};

// Tells whether the process is elevated and starts the administrator copy.
class Elevator {
 public:
  virtual ~Elevator() = default;
  virtual bool Elevated() = 0;
  // Success means the copy was started; it is not awaited.
  virtual base::Error Relaunch(const handover& h) = 0;
};

}  // namespace fernlight::app
