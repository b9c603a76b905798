// The processes and services area of a session: the process list with CPU
// shares and ending one, and the services' list, control and start type;
// critical processes and protected services are refused. It keeps no state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/remotetools/processes/processes.h"
#include "internal/remotetools/protocol/area.h"
#include "internal/remotetools/protocol/session.h"

namespace fernlight::remotetools {

class ProcessArea final : public Area {
 public:
  explicit ProcessArea(SessionState& s);

  std::optional<Lane> LaneOf(std::string_view op) const override;
  base::Error Check(const Request& r) const override { return checkProcessRequest(r); }
  std::optional<contract::Value> Handle(const Request& r, bool admin, std::uint64_t ticket) override;

 private:
  using reply = std::optional<contract::Value>;
  reply processes(const Request& r);
  reply kill(const Request& r);
  reply services(const Request& r);
  reply serviceControl(const Request& r);
  reply serviceStartType(const Request& r);

  const Host& host_;
  ProcessControl* const procs_;  // the host's, or one that answers unsupported
};

// The factory of the processes and services area, for Host::Areas.
std::unique_ptr<Area> NewProcessArea(SessionState& s);

}  // namespace fernlight::remotetools
