#include "internal/remotetools/eventlogs/event_query.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/remotetools/eventlogs/log_list.h"
#include "internal/remotetools/protocol/errors.h"
#include "internal/remotetools/session_rig_test.h"

namespace fernlight::remotetools {
namespace {

using contract::Value;

std::string filterOf(std::string_view members) {
  auto r = Parse(std::string(R"({"op":"events","id":1,"log":"System","pageSize":10)") + std::string(members) + "}");
  if (!r) return "refused: " + r.error().Text();
  // The area's own check, as the session runs it before the query is made.
  if (base::Error err = checkEvents(*r)) return "refused: " + err.Text();
  return EventFilter(*r);
}

TEST(EventLogTest, Filter) {
  struct {
    const char* members;
    const char* want;
  } cases[] = {
      {"", "*"},
      {R"(,"levels":null,"since":"","source":"","eventId":null)", "*"},
      {R"(,"levels":["error","information"],"since":"2024-05-01T10:00:00+02:00",)"
       R"("source":"Service Control Manager","eventId":7036)",
       "*[System[(Level=2 or Level=0 or Level=4) and TimeCreated[@SystemTime>='2024-05-01T08:00:00.000Z'] and "
       "Provider[@Name='Service Control Manager'] and (EventID=7036)]]"},
      {R"(,"until":"2024-05-01T09:00:00.123789Z")", "*[System[TimeCreated[@SystemTime<='2024-05-01T09:00:00.123Z']]]"},
      {R"(,"since":"1999-12-31T23:59:59.9999-00:30","until":"2000-01-01T00:30:00Z")",
       "*[System[TimeCreated[@SystemTime>='2000-01-01T00:29:59.999Z' and "
       "@SystemTime<='2000-01-01T00:30:00.000Z']]]"},
      {R"(,"levels":["verbose","critical","warning"])", "*[System[(Level=5 or Level=1 or Level=3)]]"},
      {R"(,"eventId":0)", "*[System[(EventID=0)]]"},
      // What could change the query never gets this far.
      {R"(,"source":"a' or '1'='1")", "refused: bad request: source must not contain quotes or angle brackets"},
      {R"(,"source":"a]\u0001")", "refused: bad request: source must not contain control characters"},
      {R"(,"levels":["error","error"])",
       "refused: bad request: levels must be distinct: critical, error, warning, information or verbose"},
  };
  for (const auto& c : cases) EXPECT_EQ(filterOf(c.members), c.want) << c.members;
}

TEST(EventLogTest, Query) {
  auto r = Parse(R"({"op":"events","id":1,"log":"Application","pageSize":20,"cursor":40,)"
                 R"("levels":["warning"],"since":"2024-05-01T10:00:00Z","source":"Disk","eventId":7})");
  ASSERT_TRUE(r);
  const EventQuery q = MakeEventQuery(*r);
  EXPECT_EQ(q.Log, "Application");
  EXPECT_EQ(q.PageSize, 20);
  EXPECT_EQ(q.Skip, 40);
  EXPECT_EQ(q.XPath, EventFilter(*r));
  EXPECT_EQ(q.Levels, std::vector<std::string>{"warning"});
  EXPECT_EQ(q.Since, *base::ParseRFC3339("2024-05-01T10:00:00Z"));
  EXPECT_EQ(q.Until, base::SysTime{});
  EXPECT_EQ(q.Source, "Disk");
  EXPECT_EQ(q.EventID, 7);
}

constexpr std::string_view kEvent =
    "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
    "<Provider Name='Service Control Manager' Guid='{555908d1-a6d7-4695-8e1e-26931d2012f4}' "
    "EventSourceName='Service Control Manager'/><EventID Qualifiers='16384'>7036</EventID><Version>0</Version>"
    "<Level>4</Level><Task>0</Task><TimeCreated SystemTime='2024-05-01T08:00:01.5000000Z'/>"
    "<EventRecordID>123456</EventRecordID><Channel>System</Channel><Computer>PC-1.example</Computer>"
    "<Security/></System><EventData><Data Name='param1'>Print &amp; Spooler</Data>"
    "<Data Name='param2'>  running </Data><Data Name='empty'></Data><Data>&#x41;&#66;&lt;&gt;&quot;&apos;</Data>"
    "<Data><![CDATA[raw <b>]]></Data><Binary>5300</Binary></EventData></Event>";

TEST(EventLogTest, RecordFromXML) {
  const auto x = ParseEventXML(kEvent);
  ASSERT_TRUE(x);
  EXPECT_EQ(x->Provider, "Service Control Manager");
  EXPECT_EQ(x->EventID, "7036");
  EXPECT_EQ(x->TimeCreated, "2024-05-01T08:00:01.5000000Z");
  EXPECT_EQ(x->Computer, "PC-1.example");

  EventRecord e = ShapeEvent(*x, "  The Print Spooler service entered the running state.\r\n");
  EXPECT_EQ(contract::Write(EventRecordJSON(e), {.sorted_keys = true}),
            R"({"computer":"PC-1.example","eventId":7036,"level":"information",)"
            R"("message":"The Print Spooler service entered the running state.","recordId":123456,)"
            R"("source":"Service Control Manager","time":"2024-05-01T08:00:01.5000000Z"})");
  // Without a message, the data items stand in.
  e = ShapeEvent(*x, " ");
  EXPECT_EQ(e.Message, "param1: Print & Spooler\nparam2: running\nAB<>\"'\nraw <b>");
}

TEST(EventLogTest, Levels) {
  struct {
    const char* level;
    const char* name;
  } cases[] = {{"0", "information"}, {"1", "critical"},    {"2", "error"},
               {"3", "warning"},     {"4", "information"}, {"5", "verbose"},
               {"", "information"},  {"6", "information"}, {"16", "information"}};
  for (const auto& c : cases) {
    EventXML x;
    x.Level = c.level;
    EXPECT_EQ(ShapeEvent(x, "m").Level, c.name) << c.level;
  }
}

TEST(EventLogTest, BadXMLIsNoEvent) {
  for (const char* xml :
       {"", "<Event>", "<Event></Other>", "<Other/>", "<Event a='1></Event>", "<Event>&bogus;</Event>",
        "<Event>&#0;</Event>", "<Event/><Event/>", "<Event><System></Event></System>"}) {
    EXPECT_FALSE(ParseEventXML(xml)) << xml;
  }
  EXPECT_TRUE(ParseEventXML("<?xml version='1.0'?>\n<!-- c --><e:Event xmlns:e='x'><e:System/></e:Event>\n"));
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "<a>";
  EXPECT_FALSE(ParseEventXML("<Event>" + deep));
}

TEST(EventLogTest, LongMessagesAreCut) {
  EXPECT_EQ(CutMessage(std::string(4096, 'a')), std::string(4096, 'a'));
  EXPECT_EQ(CutMessage(std::string(5000, 'a')), std::string(4096, 'a') + "...");
  // A cut inside a character drops the part of it that fits.
  for (std::size_t pad = 0; pad < 4; ++pad) {
    std::string s(pad, 'a');
    while (s.size() < 5000) s += "\xe2\x82\xac";  // the euro sign, three bytes
    const std::string cut = CutMessage(s);
    ASSERT_TRUE(cut.ends_with("...")) << pad;
    const std::string body = cut.substr(0, cut.size() - 3);
    EXPECT_LE(body.size(), 4096u);
    EXPECT_GT(body.size(), 4093u);
    EXPECT_TRUE(base::ValidUTF8(body)) << pad;
    EXPECT_EQ(s.substr(0, body.size()), body);
  }
  EventXML x;
  x.Data = {{"", std::string(5000, 'x')}};
  EXPECT_EQ(ShapeEvent(x, "").Message.size(), 4099u);
}

std::vector<EventRecord> numbered(int n) {
  std::vector<EventRecord> out;
  for (int i = 0; i < n; ++i) out.push_back({.RecordID = std::uint64_t(1000 - i), .Level = "information"});
  return out;
}

TEST(EventLogTest, Pages) {
  sessionRig rig;
  rig.eventLogs->SetEvents("System", numbered(250));
  struct {
    int cursor;
    std::size_t records;
    const char* next;
  } cases[] = {{0, 100, "100"}, {100, 100, "200"}, {200, 50, "null"}, {300, 0, "null"}};
  for (const auto& c : cases) {
    const Value v =
        rig.call(R"({"op":"events","id":3,"log":"System","pageSize":100,"cursor":)" + std::to_string(c.cursor) + "}");
    ASSERT_TRUE(ok(v)) << c.cursor;
    EXPECT_EQ(text(data(v), "log"), "System");
    EXPECT_EQ(at(data(v), "events").Elements().size(), c.records) << c.cursor;
    EXPECT_TRUE(at(data(v), "events").IsArray());
    EXPECT_EQ(contract::Write(at(data(v), "nextCursor")), c.next) << c.cursor;
  }
  const Value v = rig.call(R"({"op":"events","id":3,"log":"System","pageSize":1,"cursor":7})");
  EXPECT_EQ(num(at(data(v), "events").Elements()[0], "recordId"), 993);
  EXPECT_EQ(rig.eventLogs->Queries().back().Skip, 7);
}

TEST(EventLogTest, SecurityNeedsAdmin) {
  sessionRig rig;
  rig.eventLogs->SetEvents("Security", numbered(3));
  Value v = rig.call(R"({"op":"events","id":5,"log":"Security","pageSize":10})");
  EXPECT_EQ(code(v), "admin_only");
  EXPECT_EQ(text(v, "message"), "Only an admin may read the Security log.");
  EXPECT_TRUE(rig.eventLogs->Queries().empty());

  rig.session().Handle(R"({"op":"events","id":6,"log":"Security","pageSize":10})", true, ++rig.lastTicket);
  v = rig.waitFor(rig.lastTicket);
  ASSERT_TRUE(ok(v));
  EXPECT_EQ(at(data(v), "events").Elements().size(), 3u);
}

TEST(EventLogTest, FailuresCarryTheirCodes) {
  sessionRig rig;
  rig.eventLogs->FailEvents(NewCodedError("log_not_found", "The Setup log is not on this device."));
  Value v = rig.call(R"({"op":"events","id":5,"log":"Setup","pageSize":10})");
  EXPECT_EQ(code(v), "log_not_found");
  EXPECT_EQ(text(v, "message"), "The Setup log is not on this device.");
  rig.eventLogs->FailEvents(NewSysError("read the events", "", "The wait operation timed out.", 258));
  EXPECT_EQ(code(rig.call(R"({"op":"events","id":5,"log":"Setup","pageSize":10})")), "failed");
}

// An event the log renders only in a larger buffer gets one; when it fails
// there too, the page says so rather than leave the event out.
TEST(EventLogTest, AnEventRenderedTwice) {
  constexpr std::uint32_t kAccessDenied = 5;
  struct renderCase {
    const char* name;
    std::vector<RenderTry> tries;
    std::string result;  // "rendered", "passed over" or the error's text
    std::size_t bytesAfter;
    std::size_t calls;
  } cases[] = {
      {"fits", {{.Done = true}}, "rendered", 1000, 1},
      {"cannot be rendered", {{.Code = kAccessDenied}}, "passed over", 1000, 1},
      {"a claimed size that is no larger", {{.Code = kRenderTooSmall, .Needed = 1000}}, "passed over", 1000, 1},
      {"larger, then fits", {{.Code = kRenderTooSmall, .Needed = 5000}, {.Done = true}}, "rendered", 5000, 2},
      {"too large to read",
       {{.Code = kRenderTooSmall, .Needed = kMaxEventRenderBytes + 1}},
       "read the log System: an event of 16777217 bytes is too large to read",
       1000,
       1},
      {"larger, then failing again",
       {{.Code = kRenderTooSmall, .Needed = 5000}, {.Code = kRenderTooSmall, .Needed = 7000}},
       "read the log System: an event of 5000 bytes could not be read (error 122)",
       5000,
       2},
      {"larger, then refused",
       {{.Code = kRenderTooSmall, .Needed = 5000}, {.Code = kAccessDenied}},
       "read the log System: an event of 5000 bytes could not be read (error 5)",
       5000,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t bytes = 1000;
    std::vector<std::size_t> asked;
    auto got = RenderEvent(
        bytes,
        [&](std::size_t n) {
          asked.push_back(n);
          return asked.size() <= c.tries.size() ? c.tries[asked.size() - 1] : RenderTry{};
        },
        "System");
    EXPECT_EQ(!got ? got.error().Text() : *got ? "rendered" : "passed over", c.result);
    EXPECT_EQ(bytes, c.bytesAfter);
    EXPECT_EQ(asked.size(), c.calls);
  }
}

}  // namespace
}  // namespace fernlight::remotetools
