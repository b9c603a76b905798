// Dots per inch of the system and of a window, for scaling what is drawn. Systems
// without the per-window query (before Windows 10 1607) fall back to the system's
// value, and systems without that to 96, the unscaled value.
#pragma once

#include <windows.h>

namespace fernlight::win {

inline constexpr int kDefaultDPI = 96;

// GetDpiForSystem, else 96.
int SystemDPI();
// GetDpiForWindow (for a window that is there), else SystemDPI().
int WindowDPI(HWND hwnd);

namespace detail {
using windowDPIProc = UINT(WINAPI*)(HWND);
using systemDPIProc = UINT(WINAPI*)();
// The choice above with the procedures given (null where missing); for tests.
int DPIWith(windowDPIProc forWindow, systemDPIProc forSystem, HWND hwnd);
}  // namespace detail

}  // namespace fernlight::win
