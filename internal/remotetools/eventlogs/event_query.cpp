#include "internal/remotetools/eventlogs/event_query.h"

#include <charconv>
#include <chrono>
#include <fmt/format.h>
#include <memory>

#include "internal/base/text.h"
#include "internal/remotetools/protocol/errors.h"
#include "internal/remotetools/eventlogs/log_list.h"

namespace fernlight::remotetools {
namespace {

using contract::Value;

struct levelNumbers {
  std::string_view name;
  int numbers[2];
  int count;
};
constexpr levelNumbers kLevelNumbers[] = {
    {"critical", {1}, 1}, {"error", {2}, 1}, {"warning", {3}, 1}, {"information", {0, 4}, 2}, {"verbose", {5}, 1}};

// The time in UTC with milliseconds, further digits dropped.
std::string xpathTime(base::SysTime t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd(day);
  const hh_mm_ss hms(ms - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

// A small reader for the XML the event log renders: elements, attributes,
// text, character references, CDATA, comments and processing instructions.
// No document type declarations (the event log writes none).
struct xmlNode {
  std::string name;  // without a namespace prefix
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string text;
  std::vector<std::unique_ptr<xmlNode>> children;

  const xmlNode* child(std::string_view n) const {
    for (const auto& c : children) {
      if (c->name == n) return c.get();
    }
    return nullptr;
  }
  std::string attr(std::string_view n) const {
    for (const auto& [k, v] : attrs) {
      if (k == n) return v;
    }
    return {};
  }
};

class xmlReader {
 public:
  explicit xmlReader(std::string_view s) : s_(s) {}

  std::unique_ptr<xmlNode> document() {
    if (!skipMisc()) return nullptr;
    auto root = element(0);
    if (!root || !skipMisc() || pos_ != s_.size()) return nullptr;
    return root;
  }

 private:
  static constexpr int kMaxDepth = 64;

  bool starts(std::string_view p) const { return s_.substr(pos_).starts_with(p); }
  void spaces() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) ++pos_;
  }
  bool skipPast(std::string_view end) {
    const std::size_t at = s_.find(end, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + end.size();
    return true;
  }
  // White space, comments and processing instructions around the root.
  bool skipMisc() {
    while (true) {
      spaces();
      if (starts("<?")) {
        if (!skipPast("?>")) return false;
      } else if (starts("<!--")) {
        if (!skipPast("-->")) return false;
      } else {
        return true;
      }
    }
  }
  static bool nameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
  }
  std::string name() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && nameChar(s_[pos_])) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }
  static std::string local(std::string n) {
    const std::size_t colon = n.rfind(':');
    return colon == std::string::npos ? n : n.substr(colon + 1);
  }
  // Text up to the first '<' (or the quote ending an attribute), references decoded.
  bool text(std::string& out, char stop) {
    while (pos_ < s_.size() && s_[pos_] != stop && s_[pos_] != '<') {
      if (s_[pos_] != '&') {
        out += s_[pos_++];
        continue;
      }
      // References are short; looking no further keeps the reading linear.
      const std::size_t semi = s_.substr(0, pos_ + 13).find(';', pos_);
      if (semi == std::string_view::npos) return false;
      const std::string_view ref = s_.substr(pos_ + 1, semi - pos_ - 1);
      pos_ = semi + 1;
      if (ref == "lt")
        out += '<';
      else if (ref == "gt")
        out += '>';
      else if (ref == "amp")
        out += '&';
      else if (ref == "quot")
        out += '"';
      else if (ref == "apos")
        out += '\'';
      else if (ref.starts_with('#')) {
        const bool hex = ref.size() > 1 && ref[1] == 'x';
        const std::string_view digits = ref.substr(hex ? 2 : 1);
        std::uint32_t cp = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || cp == 0 || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
          return false;
        }
        base::AppendUTF8(out, char32_t(cp));
      } else {
        return false;
      }
    }
    return true;
  }
  std::unique_ptr<xmlNode> element(int depth) {
    if (depth > kMaxDepth || !starts("<")) return nullptr;
    ++pos_;
    auto node = std::make_unique<xmlNode>();
    const std::string full = name();
    if (full.empty()) return nullptr;
    node->name = local(full);
    while (true) {
      spaces();
      if (starts("/>")) {
        pos_ += 2;
        return node;
      }
      if (starts(">")) {
        ++pos_;
        break;
      }
      std::string key = name();
      if (key.empty()) return nullptr;
      spaces();
      if (!starts("=")) return nullptr;
      ++pos_;
      spaces();
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return nullptr;
      const char quote = s_[pos_++];
      std::string value;
      if (!text(value, quote) || pos_ >= s_.size() || s_[pos_] != quote) return nullptr;
      ++pos_;
      node->attrs.emplace_back(local(std::move(key)), std::move(value));
    }
    while (true) {
      if (!text(node->text, '<')) return nullptr;
      if (pos_ >= s_.size()) return nullptr;
      if (starts("</")) {
        pos_ += 2;
        if (name() != full) return nullptr;
        spaces();
        if (!starts(">")) return nullptr;
        ++pos_;
        return node;
      }
      if (starts("<!--")) {
        if (!skipPast("-->")) return nullptr;
      } else if (starts("<![CDATA[")) {
        const std::size_t start = pos_ + 9;
        if (!skipPast("]]>")) return nullptr;
        node->text.append(s_.substr(start, pos_ - 3 - start));
      } else if (starts("<?")) {
        if (!skipPast("?>")) return nullptr;
      } else {
        auto c = element(depth + 1);
        if (!c) return nullptr;
        node->children.push_back(std::move(c));
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string EventFilter(const Request& r) {
  std::vector<std::string> conds;
  if (r.Levels && !r.Levels->empty()) {
    std::string c = "(";
    bool first = true;
    for (const std::string& name : *r.Levels) {
      for (const auto& l : kLevelNumbers) {
        if (l.name != name) continue;
        for (int i = 0; i < l.count; ++i) {
          c += (first ? "" : " or ") + fmt::format("Level={}", l.numbers[i]);
          first = false;
        }
      }
    }
    conds.push_back(c + ")");
  }
  const auto since = r.Since.empty() ? std::nullopt : base::ParseRFC3339(r.Since);
  const auto until = r.Until.empty() ? std::nullopt : base::ParseRFC3339(r.Until);
  if (since || until) {
    std::string c = "TimeCreated[";
    if (since) c += "@SystemTime>='" + xpathTime(*since) + "'";
    if (since && until) c += " and ";
    if (until) c += "@SystemTime<='" + xpathTime(*until) + "'";
    conds.push_back(c + "]");
  }
  if (!r.Source.empty()) conds.push_back("Provider[@Name='" + r.Source + "']");
  if (r.EventID) conds.push_back(fmt::format("(EventID={})", *r.EventID));
  if (conds.empty()) return "*";
  std::string out = "*[System[";
  for (std::size_t i = 0; i < conds.size(); ++i) out += (i ? " and " : "") + conds[i];
  return out + "]]";
}

EventQuery MakeEventQuery(const Request& r) {
  EventQuery q;
  q.Log = r.Log;
  q.XPath = EventFilter(r);
  q.PageSize = r.PageSize;
  q.Skip = r.Cursor;
  if (r.Levels) q.Levels = *r.Levels;
  if (!r.Since.empty()) q.Since = base::ParseRFC3339(r.Since).value_or(base::SysTime{});
  if (!r.Until.empty()) q.Until = base::ParseRFC3339(r.Until).value_or(base::SysTime{});
  q.Source = r.Source;
  q.EventID = r.EventID;
  return q;
}

std::optional<EventXML> ParseEventXML(std::string_view xml) {
  auto root = xmlReader(xml).document();
  if (!root || root->name != "Event") return std::nullopt;
  EventXML x;
  if (const xmlNode* sys = root->child("System")) {
    const auto text = [&](std::string_view n) {
      const xmlNode* c = sys->child(n);
      return c ? std::string(base::TrimSpace(c->text)) : std::string();
    };
    if (const xmlNode* p = sys->child("Provider")) x.Provider = p->attr("Name");
    x.EventID = text("EventID");
    x.Level = text("Level");
    if (const xmlNode* t = sys->child("TimeCreated")) x.TimeCreated = t->attr("SystemTime");
    x.RecordID = text("EventRecordID");
    x.Computer = text("Computer");
  }
  if (const xmlNode* data = root->child("EventData")) {
    for (const auto& c : data->children) {
      if (c->name == "Data") x.Data.push_back({c->attr("Name"), c->text});
    }
  }
  return x;
}

std::string_view EventLevelName(std::string_view level) {
  static constexpr std::string_view kNames[] = {"information", "critical",    "error",
                                                "warning",     "information", "verbose"};
  if (level.size() == 1 && level[0] >= '0' && level[0] <= '5') return kNames[level[0] - '0'];
  return "information";
}

base::Result<bool> RenderEvent(std::size_t& bytes, const std::function<RenderTry(std::size_t bytes)>& render,
                               std::string_view log) {
  const RenderTry first = render(bytes);
  if (first.Done) return true;
  if (first.Code != kRenderTooSmall || first.Needed <= bytes) return false;
  if (first.Needed > kMaxEventRenderBytes) {
    return base::Fail(NewSysError("read the log", std::string(log),
                                  "an event of " + std::to_string(first.Needed) + " bytes is too large to read", 0));
  }
  bytes = first.Needed;
  const RenderTry second = render(bytes);
  if (second.Done) return true;
  // Passed over, the event would be missing from the page without a word.
  return base::Fail(NewSysError("read the log", std::string(log),
                                "an event of " + std::to_string(first.Needed) + " bytes could not be read (error " +
                                    std::to_string(second.Code) + ")",
                                second.Code));
}

std::string CutMessage(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t end = max;
  // Back off to the start of the character the cut falls in, unless it ends there.
  std::size_t start = end;
  while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80 && end - start < 3) --start;
  if (start > 0) {
    const std::size_t lead = start - 1;
    const base::DecodedRune r = base::DecodeRune(text, lead);
    if (lead + r.size > end) end = lead;
  }
  return std::string(text.substr(0, end)) + "...";
}

EventRecord ShapeEvent(const EventXML& x, std::string_view message) {
  EventRecord e;
  const auto number = [](std::string_view s, auto& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc() || end != s.data() + s.size()) out = 0;
  };
  number(x.RecordID, e.RecordID);
  number(x.EventID, e.EventID);
  e.Time = x.TimeCreated;
  e.Level = EventLevelName(x.Level);
  e.Source = x.Provider;
  e.Computer = x.Computer;
  std::string msg(base::TrimSpace(message));
  if (msg.empty()) {
    for (const auto& item : x.Data) {
      const std::string_view v = base::TrimSpace(item.Value);
      if (v.empty()) continue;
      if (!msg.empty()) msg += '\n';
      if (!item.Name.empty()) msg += item.Name + ": ";
      msg += v;
    }
  }
  e.Message = CutMessage(msg);
  return e;
}

Value EventRecordJSON(const EventRecord& e) {
  return Value::Object({{"recordId", e.RecordID},
                        {"time", e.Time},
                        {"level", e.Level},
                        {"source", e.Source},
                        {"eventId", e.EventID},
                        {"computer", e.Computer},
                        {"message", e.Message}});
}

base::Result<EventPage> EventLogReader::QueryEvents(const EventQuery&) { return base::Fail(ErrUnsupported); }

}  // namespace fernlight::remotetools
