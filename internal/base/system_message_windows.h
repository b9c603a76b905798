// The system's own text for a Windows error code, for error values.
#pragma once

#include <windows.h>

#include <string>

namespace fernlight::base {

std::string SystemMessage(DWORD code);

}  // namespace fernlight::base
