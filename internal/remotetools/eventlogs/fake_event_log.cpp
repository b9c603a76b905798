#include "internal/remotetools/eventlogs/fake_event_log.h"

namespace fernlight::remotetools {

void FakeEventLog::SetEvents(std::string log, std::vector<EventRecord> events) {
  std::lock_guard lock(mu_);
  events_[std::move(log)] = std::move(events);
}
void FakeEventLog::FailEvents(base::Error err) {
  std::lock_guard lock(mu_);
  failEvents_ = std::move(err);
}
std::vector<EventQuery> FakeEventLog::Queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

base::Result<EventPage> FakeEventLog::QueryEvents(const EventQuery& q) {
  std::lock_guard lock(mu_);
  queries_.push_back(q);
  if (failEvents_) return base::Fail(failEvents_);
  EventPage page;
  const auto& all = events_[q.Log];
  for (std::size_t i = std::size_t(q.Skip); i < all.size(); ++i) {
    if (page.Records.size() == std::size_t(q.PageSize)) {
      page.More = true;
      break;
    }
    page.Records.push_back(all[i]);
  }
  return page;
}

}  // namespace fernlight::remotetools
