// The system's own text for a Windows error code, for error values.
#pragma once

#include <windows.h>

#include <string>

namespace fernlight::base {

// The system's text, or "Windows error N" when it has none.
std::string SystemMessage(DWORD code);
// The system's text, empty when it has none.
std::string SystemText(DWORD code);

}  // namespace fernlight::base
