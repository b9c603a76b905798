// The Windows screen source: the monitor list, whether the secure desktop shows,
// and one duplicator per monitor, desktop duplication (DXGI) first and GDI capture
// as the fallback. The choices live here; the system calls behind them are the
// windowsSystem's (windows_source_windows.cpp makes the real one), so that the
// rules are tested with fakes anywhere.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/screen/types.h"

namespace fernlight::screen {

// Called with the reason when a duplication asks the source to stop using DXGI for
// its monitor.
using refuseFunc = std::function<void(const std::string& reason)>;

struct windowsSystem {
  std::function<base::Result<std::vector<Monitor>>()> dxgiMonitors;  // attached outputs
  std::function<base::Result<std::unique_ptr<Duplicator>>(int index, refuseFunc refuse)> openDXGI;
  std::function<base::Result<std::vector<Monitor>>()> gdiMonitors;
  std::function<base::Result<std::unique_ptr<Duplicator>>(int index)> openGDI;
  std::function<base::Result<std::unique_ptr<Duplicator>>(const Monitor& m)> openGDIMonitor;
  std::function<DesktopState()> desktop;
  std::function<PointerPosition()> pointer;
};

// How long a monitor whose duplication failed is captured with GDI before DXGI is
// tried again.
inline constexpr base::Duration kDXGIRefusal = std::chrono::seconds(30);

class WindowsSource final : public Source, public PointerLocator {
 public:
  // Set before use.
  bool AllowGDI = false;                // GDI when DXGI fails, and the GDI monitor list
  std::function<DesktopState()> Probe;  // replaces the system's desktop probe
  // The steps inside Monitors and Open: "dxgi monitors", "gdi monitors", "dxgi",
  // "gdi".
  StepTimes StepTime;

  WindowsSource(windowsSystem sys, std::shared_ptr<base::Clock> clock);

  DesktopState Desktop() override;
  base::Result<std::vector<Monitor>> Monitors() override;
  base::Result<std::unique_ptr<Duplicator>> Open(int index) override;
  PointerPosition Position() override { return sys_.pointer(); }

  // Records that DXGI failed for the monitor with this key now.
  void refuseDXGI(const std::string& key, const std::string& reason);
  // When DXGI was last refused for key.
  std::optional<base::MonoTime> refusedAt(const std::string& key) const;

 private:
  friend class gdiFallback;
  // Whether DXGI is refused for key at this moment.
  bool refused(const std::string& key) const;
  refuseFunc refuser(const std::string& key);
  base::Result<std::unique_ptr<Duplicator>> tryDXGI(int index, const std::string& key);
  // f(), its time told to StepTime.
  template <class F>
  auto timed(std::string_view step, F&& f);

  windowsSystem sys_;
  std::shared_ptr<base::Clock> clock_;
  mutable std::mutex mu_;
  std::map<std::string, base::MonoTime> dxgiRefused_;
};

// The system's screen (windows_source_windows.cpp), and the Windows source on it
// with AllowGDI on.
windowsSystem systemScreen();
std::unique_ptr<WindowsSource> NewWindowsSource();

}  // namespace fernlight::screen
