#include "internal/remotetools/eventlogs/event_log_area.h"

#include "internal/remotetools/eventlogs/log_list.h"
#include "internal/remotetools/protocol/errors.h"

namespace fernlight::remotetools {
namespace {

using contract::Value;

// What a host without event logs answers.
EventLogReader& unsupported() {
  static EventLogReader none;
  return none;
}

}  // namespace

EventLogArea::EventLogArea(SessionState& s) : logs_(s.host().EventLogs ? s.host().EventLogs.get() : &unsupported()) {}

std::unique_ptr<Area> NewEventLogArea(SessionState& s) { return std::make_unique<EventLogArea>(s); }

std::optional<Lane> EventLogArea::LaneOf(std::string_view op) const {
  if (op == "events") return Lane::slow;
  return std::nullopt;
}

base::Error EventLogArea::Check(const Request& r) const { return checkEvents(r); }

// The only operation that reads admin.
EventLogArea::reply EventLogArea::Handle(const Request& r, bool admin, std::uint64_t) {
  if (AdminOnlyLog(r.Log) && !admin) {
    return FailReply(r.ID, "admin_only", "Only an admin may read the " + r.Log + " log.");
  }
  auto page = logs_->QueryEvents(MakeEventQuery(r));
  if (!page) return FailReply(r.ID, codeOf(page.error()), page.error().Text());
  Value list = Value::Array();
  for (const EventRecord& e : page->Records) list.Append(EventRecordJSON(e));
  Value next;
  if (page->More) next = Value(r.Cursor + std::int64_t(page->Records.size()));
  return OkReply(r.ID, Value::Object({{"log", r.Log}, {"events", std::move(list)}, {"nextCursor", std::move(next)}}));
}

}  // namespace fernlight::remotetools
