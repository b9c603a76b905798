// Following the system's app colour mode, and telling the technician's injected
// input from the person's own: shared by the chat windows of this program.
#pragma once

#include <windows.h>

namespace fernlight::chatwin {

// True only when the current user's AppsUseLightTheme reads as 0.
bool DarkMode();
// The immersive dark title bar on or off; nothing where the system lacks it.
void SetDarkTitleBar(HWND hwnd, bool dark);
// The dark or light visual style of a control; nothing where the system lacks it.
void setControlTheme(HWND hwnd, bool dark);
// Whether the message the thread took last carries the injected-input marker.
bool messageInjected();

}  // namespace fernlight::chatwin
