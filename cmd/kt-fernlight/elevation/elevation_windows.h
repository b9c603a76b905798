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

namespace fernlight::app {

// An owned kernel handle, closed when dropped.
class ownedHandle {
 public:
  ownedHandle() = default;
  explicit ownedHandle(HANDLE h) : h_(h) {}
  ~ownedHandle() { Close(); }
  ownedHandle(ownedHandle&& o) noexcept : h_(o.Release()) {}
  ownedHandle& operator=(ownedHandle&& o) noexcept {
    if (this != &o) {
      Close();
      h_ = o.Release();
    }
    return *this;
  }
  ownedHandle(const ownedHandle&) = delete;
  ownedHandle& operator=(const ownedHandle&) = delete;

  HANDLE Get() const { return h_; }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void Close() {
    if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// A Windows error code, kept for callers that look at it.
class windowsError final : public base::ErrorBase {
 public:
  explicit windowsError(DWORD code);
  std::string Text() const override { return text_; }
  DWORD Code;

 private:
  std::string text_;
};
base::Error sysError(DWORD code);

// The Windows session and user of this process; session 0 is refused.
base::Result<Identity> whoAmI();

// Starts program elevated through the shell with args quoted for its command line
// and the given SW_ show command. Returns the process handle (possibly empty when
// the shell gave none); errNotAllowed when the person said no.
base::Result<ownedHandle> runAs(std::string_view program, std::span<const std::string> args, int show);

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
