#include <time.h>

#include "internal/base/clock.h"

namespace fernlight::base {

std::chrono::seconds LocalOffset(SysTime t) {
  const time_t secs = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  struct tm local {};
  if (localtime_r(&secs, &local) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(local.tm_gmtoff);
}

}  // namespace fernlight::base
