// A session with every area, over the in-memory file system, consoles,
// processes and event logs, with every reply it emits kept, for the tests of
// the session and its areas.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/fake_clock.h"
#include "internal/base/log.h"
#include "internal/base/sha256.h"
#include "internal/contract/json.h"
#include "internal/remotetools/consoles/console_area.h"
#include "internal/remotetools/consoles/fake_console.h"
#include "internal/remotetools/eventlogs/event_log_area.h"
#include "internal/remotetools/eventlogs/fake_event_log.h"
#include "internal/remotetools/files/fake_file_system.h"
#include "internal/remotetools/files/files.h"
#include "internal/remotetools/processes/fake_procs.h"
#include "internal/remotetools/processes/process_area.h"
#include "internal/remotetools/protocol/session.h"
#include "internal/remotetools/registry/regops.h"

namespace fernlight::remotetools {

// The SHA-256 of bytes in hex, as the session reports it.
inline std::string sha(std::string_view bytes) {
  base::Sha256 h;
  EXPECT_FALSE(h.Add(bytes));
  return h.Hex();
}

struct sessionRig {
  explicit sessionRig(std::int64_t chunkBytes = 32768, std::int64_t maxBody = 49152) {
    fake = std::make_shared<FakeFileSystem>();
    fake->AddDir("C:\\ProgramData");
    fake->AddDir("C:\\ProgramData\\Tovrane");
    fake->AddDir("C:\\Users");
    fake->AddDir("C:\\Users\\bob");
    host.Files = fake;
    host.Consoles = launcher;
    host.Processes = procs;
    host.EventLogs = eventLogs;
    host.Areas = {NewFileArea, NewConsoleArea, NewProcessArea, NewEventLogArea, NewRegistryArea};
    host.Rules.NoAccess = {"C:\\ProgramData\\Tovrane"};
    host.Rules.NoRemove = {"C:\\ProgramData", "C:\\Users", "C:\\Windows"};
    host.ChunkBytes = chunkBytes;
    host.MaxBody = maxBody;
    host.Clock = clock;
    host.Log = base::Logger::Text(logs, {.min = base::Level::Debug});
    host.Reaper = reaper;
  }
  // The session first: its console threads still report while it closes.
  ~sessionRig() {
    s.reset();
    reaper->Join();
  }

  Session& session() {
    if (!s) {
      s = host.NewSession([this](const contract::Value& v, std::uint64_t ticket) -> base::Error {
        std::lock_guard lock(mu);
        if (v.IsObject() && v.Find("type") && v.Find("type")->Text() == kSettled) {
          settled.push_back(ticket);
          cv.notify_all();
          return {};
        }
        if (lose && lose(v)) {
          lost.push_back(ticket);
          cv.notify_all();
          return base::NewError("the reply did not go");
        }
        replies.push_back({contract::Write(v, {.escape_html = false, .sorted_keys = true}), v, ticket});
        cv.notify_all();
        return {};
      });
    }
    return *s;
  }

  // The session's files area (its transfers).
  FileArea& files() { return *session().Find<FileArea>(); }

  struct got {
    std::string text;
    contract::Value value;
    std::uint64_t ticket;
  };

  // Sends one request and waits for the reply that carries its ticket.
  contract::Value call(std::string_view json) {
    const std::uint64_t ticket = ++lastTicket;
    session().Handle(json, false, ticket);
    return waitFor(ticket);
  }
  contract::Value waitFor(std::uint64_t ticket) {
    std::unique_lock lock(mu);
    const bool arrived = cv.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& r : replies) {
        if (r.ticket == ticket) return true;
      }
      return false;
    });
    EXPECT_TRUE(arrived) << "no reply for ticket " << ticket;
    for (const auto& r : replies) {
      if (r.ticket == ticket) return r.value;
    }
    return {};
  }
  // Sends one request and waits for its reply, or for the reply's loss (none).
  std::optional<contract::Value> callOrLost(std::string_view json) {
    const std::uint64_t ticket = ++lastTicket;
    session().Handle(json, false, ticket);
    std::unique_lock lock(mu);
    const auto find = [&]() -> const got* {
      for (const auto& r : replies) {
        if (r.ticket == ticket) return &r;
      }
      return nullptr;
    };
    const bool arrived = cv.wait_for(lock, std::chrono::seconds(60), [&] {
      return find() || std::find(lost.begin(), lost.end(), ticket) != lost.end();
    });
    EXPECT_TRUE(arrived) << "no reply for ticket " << ticket;
    if (const got* r = find()) return r->value;
    return std::nullopt;
  }
  // Sends a request that gets no reply; true when none came.
  bool silent(std::string_view json) {
    std::size_t before = count();
    session().Handle(json, false, ++lastTicket);
    // A transfer step runs on the step worker; the others at once.
    if (json.find(R"("op":"download_close")") != std::string_view::npos ||
        json.find(R"("op":"upload_abort")") != std::string_view::npos) {
      settle();
    }
    return count() == before;
  }
  // Waits until the transfer steps handed in so far have run (a step of the
  // rig's own, after them, has answered).
  void settle() {
    const std::uint64_t ticket = ++lastTicket;
    const auto mark = [] { return contract::Value::Object({{"type", kSettled}}); };
    session().RunStep(0, "", mark, ticket);
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60),
                            [&] { return std::find(settled.begin(), settled.end(), ticket) != settled.end(); }));
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return replies.size();
  }
  std::string logText() {
    std::string out;
    for (const auto& r : logs->Records()) out += r;
    return out;
  }

  std::shared_ptr<FakeFileSystem> fake;
  std::shared_ptr<FakeConsoles> launcher = std::make_shared<FakeConsoles>();
  std::shared_ptr<FakeProcs> procs = std::make_shared<FakeProcs>();
  std::shared_ptr<FakeEventLog> eventLogs = std::make_shared<FakeEventLog>();
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<base::Reaper> reaper = std::make_shared<base::Reaper>();
  std::shared_ptr<base::MemoryLogWriter> logs = std::make_shared<base::MemoryLogWriter>();
  Host host;
  SessionPtr s;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<got> replies;
  // A reply it is true for does not go (called under mu): emit fails, and its
  // ticket is kept in lost.
  std::function<bool(const contract::Value&)> lose;
  std::vector<std::uint64_t> lost;
  std::vector<std::uint64_t> settled;         // the tickets of settle's steps that ran
  std::atomic<std::uint64_t> lastTicket = 0;  // callers may call from several threads
  static constexpr std::string_view kSettled = "rig_settled";
};

// Members of a reply.
inline const contract::Value& at(const contract::Value& v, std::string_view key) {
  static const contract::Value none;
  const contract::Value* m = v.Find(key);
  return m ? *m : none;
}
inline std::string text(const contract::Value& v, std::string_view key) { return at(v, key).Text(); }
inline std::int64_t num(const contract::Value& v, std::string_view key) {
  const contract::Value& m = at(v, key);
  return m.IsNumber() ? std::stoll(m.Text()) : -1;
}
inline bool ok(const contract::Value& v) { return at(v, "ok").Bool(); }
inline const contract::Value& data(const contract::Value& v) { return at(v, "data"); }
inline std::string code(const contract::Value& v) { return text(v, "code"); }
// The key of each element of a listing, in order.
inline std::vector<std::string> names(const contract::Value& list, std::string_view key = "name") {
  std::vector<std::string> out;
  for (const contract::Value& e : list.Elements()) out.push_back(text(e, key));
  return out;
}

}  // namespace fernlight::remotetools
