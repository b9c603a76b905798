#include <windows.h>

#include "internal/webrtc/thread_cpu_time.h"

namespace fernlight::webrtc {

namespace {

// Kernel plus user time in FILETIME's 100-nanosecond units.
base::Duration total(const FILETIME& kernel, const FILETIME& user) {
  const auto ticks = [](const FILETIME& f) {
    return (static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
  };
  return std::chrono::nanoseconds(static_cast<long long>((ticks(kernel) + ticks(user)) * 100));
}

}  // namespace

base::Duration ThreadCPUTime() {
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return {};
  return total(kernel, user);
}

base::Duration ProcessCPUTime() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return {};
  return total(kernel, user);
}

}  // namespace fernlight::webrtc
