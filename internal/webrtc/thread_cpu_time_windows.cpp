#include <windows.h>

#include "internal/webrtc/thread_cpu_time.h"
#include "internal/win/time_windows.h"

namespace fernlight::webrtc {

base::Duration ThreadCPUTime() {
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return {};
  return win::FileTimeSpan(kernel) + win::FileTimeSpan(user);
}

base::Duration ProcessCPUTime() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return {};
  return win::FileTimeSpan(kernel) + win::FileTimeSpan(user);
}

}  // namespace fernlight::webrtc
