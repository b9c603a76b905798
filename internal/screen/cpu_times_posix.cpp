#include <time.h>

#include "internal/screen/cpu_times.h"

namespace fernlight::screen {

base::Duration ProcessCPUTime() {
  timespec ts{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace fernlight::screen
