#include "internal/remotetools/eventlogs/log_list.h"

#include <algorithm>
#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/text.h"
#include "internal/remotetools/protocol/errors.h"
#include "internal/remotetools/protocol/request.h"

namespace fernlight::remotetools {
namespace {

constexpr std::string_view kEventLogs[] = {
    "System",
    "Application",
    "Setup",
    "Security",
    "Microsoft-Windows-PowerShell/Operational",
    "Microsoft-Windows-TaskScheduler/Operational",
    "Microsoft-Windows-WindowsUpdateClient/Operational",
    "Microsoft-Windows-Windows Defender/Operational",
    "Microsoft-Windows-TerminalServices-LocalSessionManager/Operational",
    "Microsoft-Windows-GroupPolicy/Operational",
    "Microsoft-Windows-PrintService/Operational",
    "Microsoft-Windows-Bits-Client/Operational",
};
constexpr std::string_view kMacEventLogs[] = {"System", "Software Update", "Tovrane"};
constexpr std::string_view kLevelNames[] = {"critical", "error", "warning", "information", "verbose"};

template <class R>
bool contains(const R& range, std::string_view v) {
  return std::find(std::begin(range), std::end(range), v) != std::end(range);
}

}  // namespace

std::span<const std::string_view> EventLogs() { return kEventLogs; }
std::span<const std::string_view> MacEventLogs() { return kMacEventLogs; }
bool AdminOnlyLog(std::string_view log) { return log == "Security"; }

base::Error checkEvents(const Request& r) {
  if (r.Op != "events") return {};
  if (!contains(kEventLogs, r.Log)) {
    if (contains(kMacEventLogs, r.Log)) {
      return badf(
          fmt::format("the {} log is not on {}, which offers {}", r.Log, "this Windows device", joinOr(kEventLogs)));
    }
    return badf(fmt::format("log {} is not one a technician may read", base::Quote(r.Log)));
  }
  if (r.PageSize < 1 || r.PageSize > 200) return badf(fmt::format("{} must be from {} to {}", "pageSize", 1, 200));
  if (r.Cursor < 0 || r.Cursor > 1000000) return badf(fmt::format("{} must be from {} to {}", "cursor", 0, 1000000));
  if (r.Levels) {
    if (r.Levels->empty() || r.Levels->size() > 5) return badf("levels must list one to five levels");
    for (std::size_t i = 0; i < r.Levels->size(); ++i) {
      const std::string& l = (*r.Levels)[i];
      if (!contains(kLevelNames, l) ||
          std::find(r.Levels->begin(), r.Levels->begin() + i, l) != r.Levels->begin() + i) {
        return badf("levels must be distinct: critical, error, warning, information or verbose");
      }
    }
  }
  std::optional<base::SysTime> since, until;
  if (!r.Since.empty()) {
    since = base::ParseRFC3339(r.Since);
    if (!since) return badf("since must be a date and time");
  }
  if (!r.Until.empty()) {
    until = base::ParseRFC3339(r.Until);
    if (!until) return badf("until must be a date and time");
  }
  if (since && until && *since > *until) return badf("since must not be after until");
  if (!r.Source.empty()) {
    if (base::Error err = checkText("source", r.Source, 1, 256)) return err;
    if (r.Source.find_first_of("'\"<>&") != std::string::npos) {
      return badf("source must not contain quotes or angle brackets");
    }
  }
  if (r.EventID && (*r.EventID < 0 || *r.EventID > 65535)) {
    return badf(fmt::format("{} must be from {} to {}", "eventId", 0, 65535));
  }
  return {};
}

}  // namespace fernlight::remotetools
