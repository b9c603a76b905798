// Event logs through the Windows event log API: one query per page, newest
// first, each event rendered as XML into one reused buffer.
#include <windows.h>
#include <winevt.h>

#include <map>
#include <string>
#include <vector>

#include "internal/base/system_message_windows.h"
#include "internal/remotetools/protocol/errors.h"
#include "internal/remotetools/eventlogs/event_query.h"
#include "internal/win/owned_windows.h"
#include "internal/win/text_windows.h"

namespace fernlight::remotetools {
namespace {

struct evtTraits {
  using Value = EVT_HANDLE;
  static Value Empty() { return nullptr; }
  static bool IsEmpty(Value h) { return h == nullptr; }
  static void Close(Value h) { EvtClose(h); }
};
using EvtHandle = win::Owned<evtTraits>;

constexpr DWORD kRenderBytes = 65536;
static_assert(kRenderTooSmall == ERROR_INSUFFICIENT_BUFFER);
constexpr DWORD kBatch = 32;
constexpr DWORD kWaitMs = 5000;

base::Error sysErr(std::string_view op, std::string_view log, DWORD code) {
  return NewSysError(std::string(op), std::string(log), base::SystemMessage(code), code);
}

// Publisher metadata by provider name; a provider that cannot be opened is
// kept as a null handle, so it is tried once per query.
using publisherCache = std::map<std::wstring, EvtHandle>;

std::string formatMessage(EVT_HANDLE event, const std::string& provider, publisherCache& cache) {
  if (provider.empty()) return {};
  const std::wstring key = win::ToWide(provider);
  auto it = cache.find(key);
  if (it == cache.end()) {
    it = cache.emplace(key, EvtHandle(EvtOpenPublisherMetadata(nullptr, key.c_str(), nullptr, 0, 0))).first;
  }
  if (!it->second) return {};
  std::vector<wchar_t> buf(8192);
  DWORD used = 0;
  if (!EvtFormatMessage(it->second.Get(), event, 0, 0, nullptr, EvtFormatMessageEvent, DWORD(buf.size()), buf.data(),
                        &used)) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || used < 1 || used > 1048575) return {};
    buf.assign(used, L'\0');
    if (!EvtFormatMessage(it->second.Get(), event, 0, 0, nullptr, EvtFormatMessageEvent, DWORD(buf.size()), buf.data(),
                          &used)) {
      return {};
    }
  }
  const std::wstring_view text(buf.data(), std::min<std::size_t>(used, buf.size()));
  return win::ToUTF8(text.substr(0, text.find(L'\0')));
}

// The event as a record; none when it cannot be rendered or read. An event
// larger than the buffer gets a larger one (kept for the events after it).
base::Result<std::optional<EventRecord>> renderEvent(EVT_HANDLE event, std::vector<wchar_t>& buf, publisherCache& cache,
                                                     const std::string& log) {
  DWORD used = 0;
  std::size_t bytes = buf.size() * sizeof(wchar_t);
  auto rendered = RenderEvent(
      bytes,
      [&](std::size_t want) {
        if (want > buf.size() * sizeof(wchar_t)) buf.assign(want / sizeof(wchar_t) + 1, L'\0');
        DWORD props = 0;
        if (EvtRender(nullptr, event, EvtRenderEventXml, DWORD(buf.size() * sizeof(wchar_t)), buf.data(), &used,
                      &props)) {
          return RenderTry{.Done = true};
        }
        return RenderTry{.Code = GetLastError(), .Needed = used};
      },
      log);
  if (!rendered) return base::Fail(rendered.error());
  if (!*rendered) return std::optional<EventRecord>();
  std::wstring_view xml(buf.data(), std::min<std::size_t>(used / sizeof(wchar_t), buf.size()));
  xml = xml.substr(0, xml.find(L'\0'));
  auto x = ParseEventXML(win::ToUTF8(xml));
  if (!x) return std::optional<EventRecord>();
  return std::optional<EventRecord>(ShapeEvent(*x, formatMessage(event, x->Provider, cache)));
}

base::Result<EventPage> winQueryEvents(const EventQuery& q) {
  EvtHandle query(EvtQuery(nullptr, win::ToWide(q.Log).c_str(), win::ToWide(q.XPath).c_str(),
                           EvtQueryChannelPath | EvtQueryReverseDirection));
  if (!query) {
    const DWORD code = GetLastError();
    if (code == ERROR_EVT_CHANNEL_NOT_FOUND) {
      return base::Fail(NewCodedError("log_not_found", "The " + q.Log + " log is not on this device."));
    }
    if (code == ERROR_EVT_INVALID_QUERY) {
      return base::Fail(NewCodedError("invalid_request", "The event filter was not accepted."));
    }
    if (code == ERROR_ACCESS_DENIED) {
      return base::Fail(NewCodedError("access_denied", "Windows refused access to the " + q.Log + " log."));
    }
    if (code == ERROR_SUCCESS) {
      // A reader that only pretends (Wine's) gives neither a query nor a reason.
      return base::Fail(NewSysError("query the log", q.Log, "the event log reader gave no query and no reason", 0));
    }
    return base::Fail(sysErr("query the log", q.Log, code));
  }
  EventPage page;
  if (q.Skip > 0 && !EvtSeek(query.Get(), q.Skip, nullptr, 0, EvtSeekRelativeToFirst)) {
    // Fewer events than that is an empty page; anything else (a log cleared
    // meanwhile, access withdrawn) is no answer at all.
    const DWORD code = GetLastError();
    if (code == ERROR_NO_MORE_ITEMS || code == ERROR_NOT_FOUND) return page;
    return base::Fail(sysErr("seek in the log", q.Log, code));
  }
  // Declared after the query, so its publisher handles close first.
  publisherCache cache;
  std::vector<wchar_t> buf(kRenderBytes / sizeof(wchar_t));
  const std::size_t want = std::size_t(q.PageSize) + 1;
  std::vector<EventRecord> got;
  while (got.size() < want) {
    EVT_HANDLE events[kBatch];
    DWORD returned = 0;
    const DWORD n = DWORD(std::min<std::size_t>(want - got.size(), kBatch));
    if (!EvtNext(query.Get(), n, events, kWaitMs, 0, &returned)) {
      const DWORD code = GetLastError();
      if (code == ERROR_NO_MORE_ITEMS) break;
      return base::Fail(sysErr("read the log", q.Log, code));
    }
    base::Error failed;
    for (DWORD i = 0; i < returned; ++i) {
      EvtHandle event(events[i]);
      if (failed) continue;  // the rest are closed all the same
      auto e = renderEvent(event.Get(), buf, cache, q.Log);
      if (!e) {
        failed = e.error();
      } else if (*e) {
        got.push_back(std::move(**e));
      }
    }
    if (failed) return base::Fail(failed);
    if (returned == 0) break;
  }
  if (got.size() > std::size_t(q.PageSize)) {
    got.resize(std::size_t(q.PageSize));
    page.More = true;
  }
  page.Records = std::move(got);
  return page;
}

class windowsEventLogs final : public EventLogReader {
 public:
  base::Result<EventPage> QueryEvents(const EventQuery& query) override { return winQueryEvents(query); }
};

}  // namespace

std::shared_ptr<EventLogReader> NewWindowsEventLogs() { return std::make_shared<windowsEventLogs>(); }

}  // namespace fernlight::remotetools
