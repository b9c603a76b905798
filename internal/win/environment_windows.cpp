#include "internal/win/environment_windows.h"

#include <windows.h>

#include "internal/win/text_windows.h"

namespace fernlight::win {

std::string EnvironmentValue(std::string_view name) {
  const std::wstring w = ToWide(name);
  std::wstring buf;
  DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  // A value that grows between the calls asks for a larger buffer again.
  while (n > buf.size()) {
    buf.resize(n);
    n = GetEnvironmentVariableW(w.c_str(), buf.data(), DWORD(buf.size()));
  }
  buf.resize(n);
  return ToUTF8(buf);
}

}  // namespace fernlight::win
