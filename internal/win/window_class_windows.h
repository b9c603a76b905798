// A window class of this program, registered once per process with the module's
// instance, the arrow cursor and no icon, menu or background brush. The error of
// that one registration is kept and returned to every later caller.
#pragma once

#include <windows.h>

#include <mutex>

#include "internal/base/error.h"
#include "internal/win/error_windows.h"

namespace fernlight::win {

class WindowClass {
 public:
  WindowClass(const wchar_t* name, WNDPROC proc) : name_(name), proc_(proc) {}
  WindowClass(const WindowClass&) = delete;
  WindowClass& operator=(const WindowClass&) = delete;

  base::Error Register() {
    std::call_once(once_, [this] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof(wc);
      wc.lpfnWndProc = proc_;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
      wc.lpszClassName = name_;
      if (!RegisterClassExW(&wc)) err_ = LastError("RegisterClassExW");
    });
    return err_;
  }

 private:
  const wchar_t* const name_;
  const WNDPROC proc_;
  std::once_flag once_;
  base::Error err_;
};

}  // namespace fernlight::win
