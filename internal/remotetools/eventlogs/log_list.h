// The event logs a technician may read, and the check of an "events"
// request against them and the level names of a query.
#pragma once

#include <span>
#include <string_view>

#include "internal/base/error.h"
#include "internal/remotetools/protocol/request.h"

namespace fernlight::remotetools {

std::span<const std::string_view> EventLogs();
std::span<const std::string_view> MacEventLogs();
// Logs only an admin request may read.
bool AdminOnlyLog(std::string_view log);
// The members of an "events" request beyond those every request has (the
// area's check); nothing for the requests of other areas.
base::Error checkEvents(const Request& r);

}  // namespace fernlight::remotetools
