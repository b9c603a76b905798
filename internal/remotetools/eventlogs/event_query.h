// The event-log query: the XPath filter a request makes, the query a host's
// event logs run, and the record each event becomes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/contract/json.h"
#include "internal/remotetools/protocol/request.h"

namespace fernlight::remotetools {

struct EventQuery {
  std::string Log;
  std::string XPath;
  std::int64_t PageSize = 0;
  std::int64_t Skip = 0;  // records to pass over, newest first
  // The same filter in plain form, for event logs without XPath.
  std::vector<std::string> Levels;
  base::SysTime Since{};  // zero when absent
  base::SysTime Until{};
  std::string Source;
  std::optional<std::int64_t> EventID;
};

struct EventRecord {
  std::uint64_t RecordID = 0;
  std::string Time;  // the SystemTime attribute as written (UTC)
  std::string Level;
  std::string Source;
  std::int64_t EventID = 0;
  std::string Computer;
  std::string Message;
};

// One page, newest first; More tells that at least one further record matched.
struct EventPage {
  std::vector<EventRecord> Records;
  bool More = false;
};

// What runs the event-log queries of a host.
class EventLogReader {
 public:
  virtual ~EventLogReader() = default;
  // The default fails with ErrUnsupported.
  virtual base::Result<EventPage> QueryEvents(const EventQuery& query);
};

// The Windows event logs (event_query_windows.cpp).
std::shared_ptr<EventLogReader> NewWindowsEventLogs();

// The XPath filter of a checked "events" request: "*" without conditions.
std::string EventFilter(const Request& r);
// The query a checked request asks for.
EventQuery MakeEventQuery(const Request& r);

// What is read of an event's XML rendering.
struct EventXML {
  std::string Provider;
  std::string EventID;
  std::string Level;
  std::string TimeCreated;
  std::string RecordID;
  std::string Computer;
  struct Item {
    std::string Name;
    std::string Value;
  };
  std::vector<Item> Data;  // EventData's Data elements
};
// Reads the XML the event log renders; nullopt when it is no well-formed
// Event element.
std::optional<EventXML> ParseEventXML(std::string_view xml);
// The record of a decoded event with its formatted message (empty when none);
// the data items stand in for a missing message, which is cut to 4,096 bytes.
EventRecord ShapeEvent(const EventXML& x, std::string_view message);
// The level name of a level number ("information" for what is not known).
std::string_view EventLevelName(std::string_view level);
// At most max bytes of whole UTF-8 characters, then "...", when longer.
std::string CutMessage(std::string_view text, std::size_t max = 4096);

contract::Value EventRecordJSON(const EventRecord& e);

// An event's XML larger than this is not read at all (events hold at most
// 64 KB of data; this leaves room for any rendering of it).
inline constexpr std::uint32_t kMaxEventRenderBytes = 16 << 20;

// What one render of an event into a buffer gave: done, or failed with the
// system's error number and, when the buffer was too small, the bytes needed.
struct RenderTry {
  bool Done = false;
  std::uint32_t Code = 0;
  std::uint32_t Needed = 0;
};
inline constexpr std::uint32_t kRenderTooSmall = 122;  // ERROR_INSUFFICIENT_BUFFER
// Renders one event with render(bytes), which renders it into a buffer of that
// many bytes: once in the buffer as it is, and once more in one of the size the
// event asked for (bytes keeps the larger size for the events after it). True
// when rendered; false for an event the log cannot render at all, which is
// passed over; an error for one too large to read or one that failed again in
// a buffer of its size, which the page's result says.
base::Result<bool> RenderEvent(std::size_t& bytes, const std::function<RenderTry(std::size_t bytes)>& render,
                               std::string_view log);

}  // namespace fernlight::remotetools
