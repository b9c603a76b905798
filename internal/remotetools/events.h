// The event logs a technician may read and the level names of a query.
#pragma once

#include <span>
#include <string_view>

namespace fernlight::remotetools {

std::span<const std::string_view> EventLogs();
std::span<const std::string_view> MacEventLogs();
// Logs only an admin request may read.
bool AdminOnlyLog(std::string_view log);

}  // namespace fernlight::remotetools
