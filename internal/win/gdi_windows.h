// Owning types for GDI: objects deleted with DeleteObject, device contexts
// deleted or released as the call that made them asks, and an object selected
// into a context for a while. Declare a Selection after the objects and the
// context it names, so that it is undone before they go.
#pragma once

#include <windows.h>

#include <utility>

#include "internal/win/owned_windows.h"

namespace fernlight::win {
namespace detail {

template <class T>
struct gdiObjectTraits {
  using Value = T;
  static Value Empty() { return nullptr; }
  static bool IsEmpty(Value h) { return h == nullptr; }
  static void Close(Value h) { DeleteObject(h); }
};

struct memoryDCTraits {
  using Value = HDC;
  static Value Empty() { return nullptr; }
  static bool IsEmpty(Value h) { return h == nullptr; }
  static void Close(Value h) { DeleteDC(h); }
};

}  // namespace detail

// A bitmap, brush, pen, font or region (HBITMAP, HBRUSH, ...), deleted with
// DeleteObject. It must not be selected into a context any more by then.
template <class T>
using GdiObject = Owned<detail::gdiObjectTraits<T>>;

// A context made with CreateCompatibleDC or CreateDC, deleted with DeleteDC.
using MemoryDC = Owned<detail::memoryDCTraits>;

// A window's context (or the screen's, for a null window) from GetDC, given
// back with ReleaseDC.
class WindowDC {
 public:
  WindowDC() = default;
  // GetDC(hwnd); empty when the system gives none.
  explicit WindowDC(HWND hwnd) noexcept : hwnd_(hwnd), dc_(GetDC(hwnd)) {}
  ~WindowDC() { Reset(); }
  WindowDC(WindowDC&& o) noexcept : hwnd_(std::exchange(o.hwnd_, nullptr)), dc_(std::exchange(o.dc_, nullptr)) {}
  WindowDC& operator=(WindowDC&& o) noexcept {
    if (this != &o) {
      Reset();
      hwnd_ = std::exchange(o.hwnd_, nullptr);
      dc_ = std::exchange(o.dc_, nullptr);
    }
    return *this;
  }
  WindowDC(const WindowDC&) = delete;
  WindowDC& operator=(const WindowDC&) = delete;

  HDC Get() const noexcept { return dc_; }
  explicit operator bool() const noexcept { return dc_ != nullptr; }
  void Reset() noexcept {
    if (dc_) ReleaseDC(hwnd_, dc_);
    hwnd_ = nullptr;
    dc_ = nullptr;
  }

 private:
  HWND hwnd_ = nullptr;
  HDC dc_ = nullptr;
};

// Selects an object (not a region, which SelectObject copies) into a context and
// puts the context's previous object back when dropped.
class Selection {
 public:
  Selection() = default;
  Selection(HDC dc, HGDIOBJ obj) noexcept : dc_(dc), old_(dc && obj ? SelectObject(dc, obj) : nullptr) {
    if (!old_ || old_ == HGDI_ERROR) {
      dc_ = nullptr;
      old_ = nullptr;
    }
  }
  ~Selection() { Reset(); }
  Selection(Selection&& o) noexcept : dc_(std::exchange(o.dc_, nullptr)), old_(std::exchange(o.old_, nullptr)) {}
  Selection& operator=(Selection&& o) noexcept {
    if (this != &o) {
      Reset();
      dc_ = std::exchange(o.dc_, nullptr);
      old_ = std::exchange(o.old_, nullptr);
    }
    return *this;
  }
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;

  // Whether the object was selected.
  explicit operator bool() const noexcept { return dc_ != nullptr; }
  // Puts the previous object back now.
  void Reset() noexcept {
    if (dc_) SelectObject(dc_, old_);
    dc_ = nullptr;
    old_ = nullptr;
  }

 private:
  HDC dc_ = nullptr;
  HGDIOBJ old_ = nullptr;
};

}  // namespace fernlight::win
