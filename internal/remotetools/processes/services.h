// Starting, stopping and restarting one opened service: the steps and the
// waits between them, over the few calls they make on the service.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace fernlight::remotetools {

// Windows error numbers the steps tell apart.
inline constexpr std::uint32_t kErrDependentsRunning = 1051;
inline constexpr std::uint32_t kErrAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrServiceDisabled = 1058;

inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceRunning = 4;

struct ServiceCalls {
  std::function<base::Result<std::uint32_t>()> State;  // the current state number
  std::function<std::uint32_t()> Start;                // 0, or the Windows error
  std::function<std::uint32_t()> Stop;                 // sends the stop control
  // The error of a failed Start or Stop, from its op and Windows error.
  std::function<base::Error(std::string_view op, std::uint32_t code)> Fail;
  std::function<base::MonoTime()> Now;
  std::function<void()> Pause;  // between two state queries (300 ms)
};

// action is "start", "stop" or "restart" (stop, then start, under the one
// deadline); returns once the service reached the state asked for.
base::Error RunServiceAction(const ServiceCalls& c, std::string_view action, base::MonoTime deadline);
// Polls until the state is wanted, or "timed_out" after the deadline.
base::Error WaitServiceState(const ServiceCalls& c, std::uint32_t wanted, base::MonoTime deadline);

}  // namespace fernlight::remotetools
