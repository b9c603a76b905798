#include <windows.h>

#include "internal/base/clock.h"

namespace fernlight::base {

namespace {

// FILETIME counts 100 ns steps since 1601-01-01 UTC.
constexpr long long kUnixToFileTime = 116444736000000000LL;

long long fileTimeValue(const FILETIME& ft) {
  return static_cast<long long>((static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

}  // namespace

std::chrono::seconds LocalOffset(SysTime t) {
  const long long secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const unsigned long long ticks = static_cast<unsigned long long>(secs * 10000000LL + kUnixToFileTime);
  FILETIME utcFile{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{}, local{};
  FILETIME localFile{};
  // The zone rules for that date, daylight saving included.
  if (!FileTimeToSystemTime(&utcFile, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
      !SystemTimeToFileTime(&local, &localFile)) {
    return std::chrono::seconds(0);
  }
  return std::chrono::seconds((fileTimeValue(localFile) - fileTimeValue(utcFile)) / 10000000LL);
}

// Process and thread times count 100 ns steps, from zero.
Duration ProcessCPUTime() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return {};
  return Duration((fileTimeValue(kernel) + fileTimeValue(user)) * 100);
}

Duration ThreadCPUTime() {
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return {};
  return Duration((fileTimeValue(kernel) + fileTimeValue(user)) * 100);
}

}  // namespace fernlight::base
