// The Windows side of the loopback capture, for its tests.
#pragma once

#include <windows.h>

#include <string_view>

#include "internal/base/error.h"

namespace fernlight::audio {

// No error for a result of 0 or more; else "<step> failed (0x8XXXXXXX)", which
// wraps the HRESULT as a win::HResultError.
base::Error hr(std::string_view step, HRESULT result);

}  // namespace fernlight::audio
