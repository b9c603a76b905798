#include "internal/remotetools/processes/services.h"

#include <string>

#include "internal/remotetools/protocol/errors.h"
#include "internal/remotetools/processes/processes.h"

namespace fernlight::remotetools {
namespace {

base::Error start(const ServiceCalls& c, base::MonoTime deadline) {
  const std::uint32_t code = c.Start();
  if (code == kErrServiceDisabled) {
    return NewCodedError("disabled", "The service is disabled. Change its start type first.");
  }
  if (code != 0 && code != kErrAlreadyRunning) return c.Fail("start the service", code);
  return WaitServiceState(c, kServiceRunning, deadline);
}

base::Error stop(const ServiceCalls& c, base::MonoTime deadline) {
  auto state = c.State();
  if (!state) return state.error();
  if (*state == kServiceStopped) return {};
  const std::uint32_t code = c.Stop();
  if (code == kErrDependentsRunning) {
    return NewCodedError("dependents_running", "Other running services depend on this one. Stop them first.");
  }
  if (code != 0) return c.Fail("stop the service", code);
  return WaitServiceState(c, kServiceStopped, deadline);
}

}  // namespace

base::Error WaitServiceState(const ServiceCalls& c, std::uint32_t wanted, base::MonoTime deadline) {
  while (true) {
    auto state = c.State();
    if (!state) return state.error();
    if (*state == wanted) return {};
    if (c.Now() > deadline) {
      return NewCodedError("timed_out", "The service did not reach " + std::string(ServiceStateName(wanted)) +
                                            " in time; it is " + std::string(ServiceStateName(*state)) + ".");
    }
    c.Pause();
  }
}

base::Error RunServiceAction(const ServiceCalls& c, std::string_view action, base::MonoTime deadline) {
  if (action == "start") return start(c, deadline);
  if (action == "stop") return stop(c, deadline);
  if (action == "restart") {
    if (base::Error err = stop(c, deadline)) return err;
    return start(c, deadline);
  }
  return base::NewError("unknown action");
}

}  // namespace fernlight::remotetools
