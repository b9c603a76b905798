// The Windows operations behind elevation: who the process runs as, starting a
// program through the shell's "runas" verb, and the Elevator. The handover file's
// operations are in handover_windows.cpp, the installer in installer_windows.h.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kt-fernlight/elevation/elevation.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/thread.h"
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
  // Close.
  ~windowsElevator() override;
  windowsElevator(const windowsElevator&) = delete;
  windowsElevator& operator=(const windowsElevator&) = delete;

  bool Elevated() override { return processElevated(); }
  base::Error Relaunch(const handover& h) override;

  // The close-down: stops watching the copies started so far and removes their
  // handover files that are still there, since the token in them must not outlive
  // this process. A copy that has not read its file by then cannot take over.
  // Returns once the watching threads have ended; a later Relaunch starts afresh.
  void Close();

 private:
  // One started copy: its handover file, and the thread that removes the file
  // when the copy ends or Close stops the wait.
  struct watch {
    std::string file;
    win::Handle process;  // empty when the shell gave none; closed as the copy ends
    win::Handle stop;     // a manual-reset event, set by Close
    base::Thread waiter;  // only with a process to wait for
  };

  base::Logger log_;
  std::string exe_;
  std::vector<std::string> extra_;
  std::mutex mu_;
  std::vector<std::unique_ptr<watch>> watches_;  // guarded by mu_
};

}  // namespace fernlight::app
