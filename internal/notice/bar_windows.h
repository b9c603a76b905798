// One notice bar's state, shared by its window procedure, its painting and the
// public operations. For the notice's own Windows files.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal/base/select.h"
#include "internal/base/thread.h"
#include "internal/notice/gdiplus_windows.h"
#include "internal/notice/layout.h"
#include "internal/notice/model.h"
#include "internal/notice/tab.h"
#include "internal/notice/window.h"

namespace fernlight::notice {
namespace barwin {

// The primary monitor's work area.
Rect primaryWork();

}  // namespace barwin

struct Window::state {
  Spec spec;
  base::Latch done;

  std::mutex mu;  // guards hwnd, mode, tab, closing, dark, ending, hover
  HWND hwnd = nullptr;
  Mode mode;
  Tab tab;
  bool closing = false;
  bool dark = false;
  bool ending = false;
  int hover = -1;

  // UI thread only.
  HWND shadow = nullptr;
  int dpi = 96;
  BarLayout layout;
  int spot = 0;
  Rect cardPos;
  barwin::barFonts fonts;

  // The caller's actions (a button's OnClick, OnClose), each on a thread of its own
  // so that one that blocks holds up neither the bar's thread nor the others.
  // Started and reaped on the UI thread, and joined there, after the windows have
  // gone, before done is set.
  struct action {
    base::Latch returned;
    base::Thread thread;
  };
  std::vector<std::unique_ptr<action>> actions;
  void startAction(const std::function<void()>& f);
  void joinActions() { actions.clear(); }

  // The windows (window_windows.cpp).
  base::Error create();
  // Painting (paint_windows.cpp).
  base::Error render();
  void rerender() { base::Ignore(render(), "the bar keeps its last picture until the next change paints it"); }
  void paint(barwin::canvas& c, int w, int h, bool expanded);
  void glyph(barwin::canvas& c, char32_t cp, const barwin::font& f, UINT32 colour, double cx, double cy, double s);
  void monitor(barwin::canvas& c, const barwin::font& f, const std::vector<RGB>& dots, double cx, double cy, double s,
               const Palette& pal);
  // The window procedure and the bar's input (window_windows.cpp).
  LRESULT proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  void timerStep();
  int partIndex(int x, int y) const;
  void setHover(int x, int y);
  bool clickableUnderMouse();
  void click(int x, int y);
  bool moveAwayFrom(int x, int y);
};

}  // namespace fernlight::notice
