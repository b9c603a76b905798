// Probes of the desktop and the session that the screen sources ask, on whatever
// thread calls them; nothing here keeps state.
#pragma once

#include <windows.h>

#include <string>

#include "internal/screen/types.h"

namespace fernlight::screen {

// Whether the secure desktop is shown: normal when the input desktop is "Default".
DesktopState DesktopProbe();
// The connect state of this process's terminal-services session, as a word for
// error texts ("active", "disconnected", ... or "unknown").
std::string SessionConnectState();
// The monitor's effective DPI / 96; 1 when it cannot be told (null handle, a system
// without GetDpiForMonitor, a failed query).
double monitorScale(HMONITOR monitor);

struct cursorSpot {
  int X = 0, Y = 0;  // virtual-desktop pixels
  bool Visible = false;
  bool Ok = false;  // false: the cursor could not be read, and the rest is zero
};
// Where the cursor is and whether it is shown.
cursorSpot cursorPosition();

namespace detail {
using dpiForMonitorProc = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
// monitorScale with the procedure given (null where the system lacks it); for tests.
double monitorScaleWith(dpiForMonitorProc proc, HMONITOR monitor);
}  // namespace detail

}  // namespace fernlight::screen
