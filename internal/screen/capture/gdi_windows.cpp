#include "internal/screen/capture/gdi_windows.h"

#include <algorithm>
#include <cstring>

#include "internal/screen/com_result.h"
#include "internal/screen/capture/desktop_probe_windows.h"
#include "internal/win/error_windows.h"
#include "internal/win/procedure_windows.h"
#include "internal/win/text_windows.h"

namespace fernlight::screen {
namespace {

BOOL CALLBACK addMonitor(HMONITOR h, HDC, LPRECT, LPARAM data) {
  auto& list = *reinterpret_cast<std::vector<Monitor>*>(data);
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  static_assert(sizeof(MONITORINFOEXW) == 104);
  if (GetMonitorInfoW(h, &info)) {
    Monitor m;
    m.Index = static_cast<int>(list.size());
    info.szDevice[CCHDEVICENAME - 1] = 0;
    m.Name = win::ToUTF8(info.szDevice);
    m.Left = info.rcMonitor.left;
    m.Top = info.rcMonitor.top;
    m.Width = info.rcMonitor.right - info.rcMonitor.left;
    m.Height = info.rcMonitor.bottom - info.rcMonitor.top;
    m.Rotation = displayRotation(m.Name);
    m.Scale = monitorScale(h);
    m.Primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
    list.push_back(std::move(m));
  }
  return TRUE;
}

}  // namespace

base::Result<std::vector<Monitor>> enumerateGDIMonitors() {
  std::vector<Monitor> list;
  if (!EnumDisplayMonitors(nullptr, nullptr, addMonitor, reinterpret_cast<LPARAM>(&list))) {
    return base::Fail(win::LastError("EnumDisplayMonitors"));
  }
  if (list.empty()) return base::Fail(ErrNoMonitor);
  return list;
}

int displayRotation(const std::string& deviceName) {
  DEVMODEW mode{};
  mode.dmSize = sizeof mode;
  static_assert(sizeof(DEVMODEW) == 220);
  mode.dmDriverExtra = 0;
  const std::wstring name = win::ToWide(deviceName);
  if (!EnumDisplaySettingsW(name.c_str(), ENUM_CURRENT_SETTINGS, &mode)) return 0;
  switch (mode.dmDisplayOrientation) {
    case DMDO_90: return 90;
    case DMDO_180: return 180;
    case DMDO_270: return 270;
    default: return 0;
  }
}

base::Result<std::unique_ptr<gdiDuplicator>> openGDI(int index) {
  auto list = enumerateGDIMonitors();
  if (!list) return base::Fail(list.error());
  if (index < 0 || index >= static_cast<int>(list->size())) return base::Fail(ErrNoMonitor);
  return openGDIOn((*list)[index]);
}

base::Result<std::unique_ptr<gdiDuplicator>> openGDIMonitor(const Monitor& m) {
  auto list = enumerateGDIMonitors();
  if (!list) return base::Fail(list.error());
  auto found = findMonitor(*list, m);
  if (!found) return base::Fail(ErrNoMonitor);
  return openGDIOn(*found);
}

base::Result<std::unique_ptr<gdiDuplicator>> openGDIOn(const Monitor& m) {
  auto d = std::make_unique<gdiDuplicator>();
  d->monitor = m;
  d->screen_ = win::WindowDC(nullptr);
  if (!d->screen_) return base::Fail(base::NewError("GetDC failed; session is " + SessionConnectState()));
  d->mem_.Reset(CreateCompatibleDC(d->screen_.Get()));
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = m.Width;
  bi.bmiHeader.biHeight = -m.Height;  // top-down rows
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  d->bitmap_.Reset(CreateDIBSection(d->screen_.Get(), &bi, DIB_RGB_COLORS, &d->bits_, nullptr, 0));
  if (!d->bitmap_ || !d->bits_) {
    d->Close();
    return base::Fail(
        base::NewError("CreateDIBSection failed for " + std::to_string(m.Width) + "x" + std::to_string(m.Height)));
  }
  d->selected_ = win::Selection(d->mem_.Get(), d->bitmap_.Get());
  d->pics_.Reset(m.Width, m.Height);
  d->wait_ = std::make_unique<captureWait>();
  return d;
}

void gdiDuplicator::Close() {
  selected_.Reset();
  mem_.Reset();
  bitmap_.Reset();
  screen_.Reset();
  bits_ = nullptr;
  pics_.Clear();
  wait_.reset();
}

base::Result<std::optional<Frame>> gdiDuplicator::Next(Duration timeout) {
  if (!mem_ || !bits_) return base::Fail(ErrAccessLost);
  // CAPTUREBLT copies layered windows too.
  if (!BitBlt(mem_.Get(), 0, 0, monitor.Width, monitor.Height, screen_.Get(), monitor.Left, monitor.Top,
              SRCCOPY | CAPTUREBLT)) {
    const DWORD code = GetLastError();
    return base::Fail(wrapText("", ErrAccessLost, ": BitBlt " + win::Win32Failure(code).Text()));
  }
  if (auto list = enumerateGDIMonitors()) {
    auto found = findMonitor(*list, monitor);
    if (!found || found->Width != monitor.Width || found->Height != monitor.Height) {
      return base::Fail(wrapText("", ErrAccessLost, ": monitor layout changed"));
    }
  }
  GdiFlush();  // the DIB section's bits are complete only once GDI has drawn
  const cursorSpot c = cursorPosition();
  const Pointer p{.Monitor = 0, .X = c.X - monitor.Left, .Y = c.Y - monitor.Top, .Visible = c.Visible, .Known = true};
  const std::span<const std::uint8_t> shot(static_cast<const std::uint8_t*>(bits_),
                                           std::size_t(monitor.Width) * std::size_t(monitor.Height) * 4);
  return pics_.Hand(shot, p, timeout, [this](Duration d) { wait_->Sleep(d); });
}

void SetThreadPerMonitorDPIAware() {
  using setProc = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
  static const auto set = win::SystemProcedure<setProc>(L"user32.dll", "SetThreadDpiAwarenessContext");
  if (set) set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
}

}  // namespace fernlight::screen
