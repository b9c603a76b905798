// The on-top keeper's Windows side: topmost, the 1 s check and the messages
// that minimise or restore the window.
#include <windows.h>

#include "internal/chatwin/on_top.h"

namespace fernlight::chatwin {

namespace {
constexpr UINT kKeepFlags = SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_NOOWNERZORDER;

void topmost(HWND hwnd) { SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, kKeepFlags); }
}  // namespace

void OnTop::StartOnTop(void* h) {
  HWND hwnd = static_cast<HWND>(h);
  topmost(hwnd);
  SetTimer(hwnd, onTopTimerID, UINT(std::chrono::duration_cast<std::chrono::milliseconds>(OnTopCheckEvery).count()),
           nullptr);
}

void OnTop::StopOnTop(void* h) {
  HWND hwnd = static_cast<HWND>(h);
  KillTimer(hwnd, onTopTimerID);
  SetWindowPos(hwnd, HWND_NOTOPMOST, 0, 0, 0, 0, kKeepFlags);
}

bool OnTop::restore(void* h) {
  HWND hwnd = static_cast<HWND>(h);
  if (!IsIconic(hwnd) || !Minimised()) return false;
  ShowWindow(hwnd, SW_SHOWNOACTIVATE);
  topmost(hwnd);
  return true;
}

onTopResult OnTop::Message(void* h, unsigned message, std::uintptr_t wParam) {
  HWND hwnd = static_cast<HWND>(h);
  onTopResult r;
  switch (message) {
    case WM_SIZE:
      if (wParam == SIZE_RESTORED || wParam == SIZE_MAXIMIZED) {
        Restored();
      } else if (wParam == SIZE_MINIMIZED && Minimised()) {
        PostMessageW(hwnd, kRestoreMessage, 0, 0);
      }
      return r;
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) == SC_MINIMIZE && !MinimiseAsked()) r.handled = true;
      return r;
    case WM_TIMER:
      if (wParam != onTopTimerID) return r;
      r.handled = true;
      if (!IsWindowVisible(hwnd)) return r;
      r.restored = restore(hwnd);
      if (!(GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST)) topmost(hwnd);
      return r;
    case kRestoreMessage:
      r.handled = true;
      r.restored = restore(hwnd);
      return r;
    default: return r;
  }
}

}  // namespace fernlight::chatwin
