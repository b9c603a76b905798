#include <windows.h>

#include "internal/webrtc/thread_cpu_time.h"

namespace fernlight::webrtc {

base::Duration ThreadCPUTime() {
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return {};
  const auto ticks = [](const FILETIME& f) {
    return (static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
  };
  // 100-nanosecond units.
  return std::chrono::nanoseconds(static_cast<long long>((ticks(kernel) + ticks(user)) * 100));
}

}  // namespace fernlight::webrtc
