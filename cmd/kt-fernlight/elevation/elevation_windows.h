// The Windows operations behind elevation: who the process runs as, starting a
// program through the shell's "runas" verb, the Elevator and Installer, and the
// console interrupt.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kt-fernlight/elevation/elevation.h"
#include "internal/base/context.h"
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

class windowsInstaller final : public Installer {
 public:
  explicit windowsInstaller(base::Logger log) : log_(std::move(log)) {}
  base::Error Install(const base::Context& ctx, std::string_view scriptURL, std::string_view siteKey) override;

 private:
  base::Logger log_;
};

// Ctrl+C and Ctrl+Break on the console cancel Context() until Stop or destruction.
// Other console events (closing, log-off) are left to the system.
class consoleInterrupt {
 public:
  explicit consoleInterrupt(const base::Context& parent);
  ~consoleInterrupt();
  consoleInterrupt(const consoleInterrupt&) = delete;
  consoleInterrupt& operator=(const consoleInterrupt&) = delete;

  const base::Context& Context() const { return ctx_; }
  void Stop();

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  bool listening_ = false;
};

// The handler registered with SetConsoleCtrlHandler; for tests.
BOOL WINAPI consoleInterruptHandler(DWORD event) noexcept;

}  // namespace fernlight::app
