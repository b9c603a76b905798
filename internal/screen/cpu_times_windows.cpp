#include <windows.h>

#include "internal/screen/cpu_times.h"
#include "internal/win/time_windows.h"

namespace fernlight::screen {

base::Duration ProcessCPUTime() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return {};
  return win::FileTimeSpan(kernel) + win::FileTimeSpan(user);
}

}  // namespace fernlight::screen
