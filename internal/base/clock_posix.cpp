#include <time.h>

#include "internal/base/clock.h"

namespace fernlight::base {

std::chrono::seconds LocalOffset(SysTime t) {
  const time_t secs = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  struct tm local {};
  if (localtime_r(&secs, &local) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(local.tm_gmtoff);
}

namespace {

Duration cpuClock(clockid_t id) {
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

Duration ProcessCPUTime() { return cpuClock(CLOCK_PROCESS_CPUTIME_ID); }
Duration ThreadCPUTime() { return cpuClock(CLOCK_THREAD_CPUTIME_ID); }

}  // namespace fernlight::base
