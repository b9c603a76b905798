#include "internal/screen/capture/desktop_probe_windows.h"
#include "internal/screen/capture/dxgi_windows.h"
#include "internal/screen/capture/gdi_windows.h"
#include "internal/screen/capture/windows_source.h"

namespace fernlight::screen {
namespace {

base::Result<std::unique_ptr<Duplicator>> asDuplicator(auto opened) {
  if (!opened) return base::Fail(opened.error());
  return std::unique_ptr<Duplicator>(std::move(*opened));
}

}  // namespace

windowsSystem systemScreen() {
  return {
      .dxgiMonitors = []() -> base::Result<std::vector<Monitor>> {
        auto outs = enumerateOutputs();
        if (!outs) return base::Fail(outs.error());
        std::vector<Monitor> list;
        for (const dxgiOutput& o : *outs) list.push_back(o.monitor);
        return list;
      },
      .openDXGI = [](int index, refuseFunc refuse) -> base::Result<std::unique_ptr<Duplicator>> {
        auto d = openDXGI(index);
        if (d) (*d)->refuse = std::move(refuse);
        return asDuplicator(std::move(d));
      },
      .gdiMonitors = [] { return enumerateGDIMonitors(); },
      .openGDI = [](int index) { return asDuplicator(openGDI(index)); },
      .openGDIMonitor = [](const Monitor& m) { return asDuplicator(openGDIMonitor(m)); },
      .desktop = [] { return DesktopProbe(); },
      .pointer =
          [] {
            const cursorSpot c = cursorPosition();
            return PointerPosition{.X = c.X, .Y = c.Y, .Visible = c.Visible, .Ok = c.Ok};
          },
  };
}

std::unique_ptr<WindowsSource> NewWindowsSource() {
  auto s = std::make_unique<WindowsSource>(systemScreen(), base::RealClock());
  s->AllowGDI = true;
  return s;
}

}  // namespace fernlight::screen
