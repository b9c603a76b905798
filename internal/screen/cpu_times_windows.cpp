#include <windows.h>

#include <cstdint>

#include "internal/screen/cpu_times.h"

namespace fernlight::screen {

namespace {
std::uint64_t ticks(const FILETIME& ft) {
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
}  // namespace

base::Duration ProcessCPUTime() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return {};
  // 100-nanosecond counts.
  return base::Duration(static_cast<std::int64_t>((ticks(kernel) + ticks(user)) * 100));
}

}  // namespace fernlight::screen
