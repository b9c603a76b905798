// The console interrupt: Ctrl+C and Ctrl+Break on the console the program was
// started from end the session as an interrupt does.
#pragma once

#include <windows.h>

#include "internal/base/context.h"

namespace fernlight::app {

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
