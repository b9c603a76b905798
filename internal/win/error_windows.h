// Windows error codes (GetLastError's and HRESULTs) as the program's error values,
// with the system's own text for them. The code stays recoverable:
//   if (auto* w = err.As<win::Win32Error>(); w && w->Code() == ERROR_CANCELLED) ...
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace fernlight::win {

// A Win32 error code; its text is the system's message ("Access is denied.").
class Win32Error final : public base::ErrorBase {
 public:
  explicit Win32Error(DWORD code);
  std::string Text() const override { return text_; }
  DWORD Code() const { return code_; }

 private:
  DWORD code_;
  std::string text_;
};

// A failed HRESULT; its text is the system's message, if it has one (that of the
// Win32 code an HRESULT_FROM_WIN32 carries), and the code in hexadecimal
// ("No such interface supported (0x80004002)").
class HResultError final : public base::ErrorBase {
 public:
  explicit HResultError(HRESULT code);
  std::string Text() const override { return text_; }
  HRESULT Code() const { return code_; }

 private:
  HRESULT code_;
  std::string text_;
};

// The code as an error.
base::Error Win32Failure(DWORD code);
// "op: message", wrapping Win32Failure(code).
base::Error Win32Failure(std::string_view op, DWORD code);
// Win32Failure(op, GetLastError()); call it before anything else can change the
// thread's last error.
base::Error LastError(std::string_view op);

base::Error HResultFailure(HRESULT code);
// "op: message (0x...)", wrapping HResultFailure(code).
base::Error HResultFailure(std::string_view op, HRESULT code);

}  // namespace fernlight::win
