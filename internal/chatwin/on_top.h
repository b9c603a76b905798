// Keeps a chat window on top of other windows and refuses to let the technician's
// injected input minimise or close it, while the person's own input may. Used by
// the native chat window and the chat host's window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/clock.h"

namespace fernlight::chatwin {

enum InputKind : int {
  InputOther = 0,           // any other mouse or keyboard input
  InputMinimiseButton = 1,  // a left click on the minimise button
  InputWindowMenu = 2,      // the window menu: system-menu button, caption right click, a system key
};

// How often a visible window is checked and put back on top.
inline constexpr base::Duration OnTopCheckEvery = std::chrono::seconds(1);
// How long a click or key of the person's allows a minimise.
inline constexpr base::Duration kMinimiseAllowedFor = std::chrono::seconds(5);
// The private message that restores the window, and its check timer.
inline constexpr unsigned kRestoreMessage = 0x8000 + 0x40;  // WM_APP + 0x40
inline constexpr std::uintptr_t onTopTimerID = 0x6F54;

// The class of a window message for the decisions below; none for a message that
// is not input.
std::optional<InputKind> inputKindOf(unsigned message, std::uintptr_t wParam);

// The result of Message.
struct onTopResult {
  bool handled = false;
  bool restored = false;
};

class OnTop {
 public:
  // injected says whether the message the thread took last carries the marker of
  // the program's own input injection.
  OnTop(std::shared_ptr<base::Clock> now, std::function<bool()> injected);

  // The window's message loop calls it for every message it takes.
  void NoteMessage(unsigned message, std::uintptr_t wParam);
  void Input(InputKind kind, bool injected);
  // A minimise request: true when the person's own click or key, at most 5 s
  // ago, asked for it (and then it is not undone).
  bool MinimiseAsked();
  // The window was minimised; true when that must be undone.
  bool Minimised();
  void Restored();
  // A close request: false only when the last input seen was injected.
  bool CloseAsked();

  // Windows only: topmost and the check timer on; both off; first in the window
  // procedure (return 0 at once when handled).
  void StartOnTop(void* hwnd);
  void StopOnTop(void* hwnd);
  onTopResult Message(void* hwnd, unsigned message, std::uintptr_t wParam);

 private:
  bool restore(void* hwnd);

  const std::shared_ptr<base::Clock> now_;
  const std::function<bool()> injected_;
  std::mutex mu_;
  bool seen_ = false;
  base::MonoTime at_{};
  InputKind kind_ = InputOther;
  bool injectedLast_ = false;
  bool personMinimised_ = false;
};

}  // namespace fernlight::chatwin
