// FILETIME values as durations: process and thread times count 100-nanosecond
// steps in one.
#pragma once

#include <windows.h>

#include <cstdint>

#include "internal/base/clock.h"

namespace fernlight::win {

inline base::Duration FileTimeSpan(const FILETIME& ft) {
  const std::uint64_t steps = (std::uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return base::Duration(std::int64_t(steps * 100));
}

}  // namespace fernlight::win
