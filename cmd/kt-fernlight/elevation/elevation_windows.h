// The Windows operations behind elevation: who the process runs as, starting a
// program through the shell's "runas" verb, and the Elevator. The handover file's
// operations are in handover_windows.cpp, the installer in installer_windows.h.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kt-fernlight/elevation/elevation.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/win/owned_windows.h"

namespace fernlight::app {

// The Windows session and user of this process; session 0 is refused.
base::Result<Identity> whoAmI();

// Starts program elevated through the shell with args quoted for its command line
// and the given SW_ show command. Returns the process handle (possibly empty when
// the shell gave none); errNotAllowed when the person said no.
base::Result<win::Handle> runAs(std::string_view program, std::span<const std::string> args, int show);

// Whether this process's token is elevated.
bool processElevated();

class windowsElevator final : public Elevator {
 public:
  windowsElevator(base::Logger log, std::string exe, std::vector<std::string> extra)
      : log_(std::move(log)), exe_(std::move(exe)), extra_(std::move(extra)) {}

  bool Elevated() override { return processElevated(); }
  base::Error Relaunch(const handover& h) override;

 private:
  base::Logger log_;
  std::string exe_;
  std::vector<std::string> extra_;
};

}  // namespace fernlight::app
