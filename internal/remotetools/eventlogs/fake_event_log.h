// Event logs for tests: the events the tests fill, a fault to inject, and a
// record of the queries asked.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/remotetools/eventlogs/event_query.h"

namespace fernlight::remotetools {

class FakeEventLog final : public EventLogReader {
 public:
  // The events of a log, newest first.
  void SetEvents(std::string log, std::vector<EventRecord> events);
  // Every query fails with it.
  void FailEvents(base::Error err);
  std::vector<EventQuery> Queries() const;

  // The page at Skip of the log's events; filters nothing.
  base::Result<EventPage> QueryEvents(const EventQuery& q) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<EventRecord>> events_;
  base::Error failEvents_;
  std::vector<EventQuery> queries_;
};

}  // namespace fernlight::remotetools
