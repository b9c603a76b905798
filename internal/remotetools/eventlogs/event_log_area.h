// The event-log area of a session: queries of the logs a technician may read
// (the Security log for an admin session only). It keeps no state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/remotetools/eventlogs/event_query.h"
#include "internal/remotetools/protocol/area.h"
#include "internal/remotetools/protocol/session.h"

namespace fernlight::remotetools {

class EventLogArea final : public Area {
 public:
  explicit EventLogArea(SessionState& s);

  std::optional<Lane> LaneOf(std::string_view op) const override;
  base::Error Check(const Request& r) const override;
  std::optional<contract::Value> Handle(const Request& r, bool admin, std::uint64_t ticket) override;

 private:
  using reply = std::optional<contract::Value>;
  EventLogReader* const logs_;  // the host's, or one that answers unsupported
};

// The factory of the event-log area, for Host::Areas.
std::unique_ptr<Area> NewEventLogArea(SessionState& s);

}  // namespace fernlight::remotetools
