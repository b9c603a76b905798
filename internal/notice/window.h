// The notice bar on the screen: a card window and its shadow, both layered and
// topmost, on a UI thread of their own. Other threads steer it with the
// operations below, which only post messages to it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/select.h"
#include "internal/base/thread.h"
#include "internal/notice/layout.h"
#include "internal/notice/model.h"

namespace fernlight::notice {

// Wraps every failure of making the bar once its window class exists.
extern const base::Error ErrNoWindow;
// "the session notice could not be shown: detail", recognisable as ErrNoWindow.
base::Error noWindowError(std::string_view detail);

// What the bar shows at the moment, for tests and diagnostics.
struct Picture {
  bool Expanded = false;
  Rect Card;         // the card on the screen
  Rect Shadow;       // the shadow window on the screen; empty without one
  BarLayout Layout;  // of the last expanded drawing, in card coordinates
  int Hover = -1;
  bool Dark = false;
  int DPI = 0;
  notice::Mode Mode;
};

class Window {
 public:
  struct state;
  // Owns the bar's thread, which Show started.
  explicit Window(std::shared_ptr<state> s, base::Thread thread = {}) : s_(std::move(s)), thread_(std::move(thread)) {}
  // Closes the bar and joins its thread, which ends once the actions still running
  // have returned: never drop the last reference inside one of the bar's own actions.
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // The bar redraws with the new status text and dots.
  void SetMode(bool recording, bool ai, bool reconnecting);
  // Opens the collapsed bar.
  void Open();
  // Collapses the bar.
  void Minimise();
  // Collapses the bar and moves its tab off the screen point (x, y) when the
  // point lies on the bar; whether it did.
  bool MoveAwayFrom(int x, int y);
  // Asks the bar to close and returns at once: its windows go on the bar's
  // thread, which then waits for the actions still running and sets Done. No
  // more messages are posted and no more actions start after it.
  void Close();
  // Set once the bar's windows are gone and every action it started (a button's
  // OnClick, or OnClose when the system asks the bar to close) has returned; none runs after it.
  const base::Latch& Done() const;
  // The card window (an HWND), zero once it is gone; for tests and diagnostics.
  std::uintptr_t Handle() const;
  // Asked of the bar's own thread; empty once the bar is gone.
  std::optional<Picture> Describe() const;

 private:
  void post(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) const;
  std::shared_ptr<state> s_;
  base::Thread thread_;  // the bar's UI thread; joined after s_ is closed
};

// Starts a bar and returns it once its windows exist and have been drawn.
base::Result<std::shared_ptr<Window>> Show(Spec spec);

}  // namespace fernlight::notice
