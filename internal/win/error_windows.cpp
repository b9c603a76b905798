#include "internal/win/error_windows.h"

#include <memory>

#include <fmt/format.h>

#include "internal/base/system_message_windows.h"

namespace fernlight::win {

Win32Error::Win32Error(DWORD code) : code_(code), text_(base::SystemMessage(code)) {}

HResultError::HResultError(HRESULT code) : code_(code) {
  const DWORD bits = DWORD(code);
  // A Win32 code carried in an HRESULT has the text of that code.
  const std::string message =
      base::SystemText(HRESULT_FACILITY(code) == FACILITY_WIN32 ? DWORD(HRESULT_CODE(code)) : bits);
  text_ = message.empty() ? fmt::format("HRESULT 0x{:08X}", bits) : fmt::format("{} (0x{:08X})", message, bits);
}

base::Error Win32Failure(DWORD code) { return base::Error(std::make_shared<Win32Error>(code)); }

base::Error Win32Failure(std::string_view op, DWORD code) { return base::Wrap(op, Win32Failure(code)); }

base::Error LastError(std::string_view op) { return Win32Failure(op, GetLastError()); }

base::Error HResultFailure(HRESULT code) { return base::Error(std::make_shared<HResultError>(code)); }

base::Error HResultFailure(std::string_view op, HRESULT code) { return base::Wrap(op, HResultFailure(code)); }

}  // namespace fernlight::win
