#include "internal/remotetools/consoles/console_area.h"

#include <algorithm>

#include "internal/base/chan.h"
#include "internal/base/select.h"
#include "internal/remotetools/protocol/errors.h"

namespace fernlight::remotetools {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxConsoles = 3;
// Requests address consoles 1 to 1,000, so a session never gives more ids.
constexpr std::int64_t kMaxConsoleID = 1000;
constexpr std::size_t kReadBytes = 16384;
constexpr std::size_t kMessageBytes = 16384;
// Reading pauses while this much waits to be sent, until less than kResume does.
constexpr std::size_t kPauseBytes = 65536;
constexpr std::size_t kResumeBytes = 16384;
constexpr auto kGather = 15ms;
constexpr auto kPauseCheck = 10ms;

constexpr std::string_view kTooMany = "At most 3 consoles can be open at once.";
constexpr std::string_view kNoMoreIDs =
    "This session has opened all the 1000 consoles it can. Start a new session to open more.";
constexpr std::string_view kNotOpen = "That console is not open.";

}  // namespace

struct ConsoleArea::consoleState {
  std::shared_ptr<Console> c;
  std::string shell;
  std::once_flag once;
  base::Latch closing;  // also lets a paused reader go on to see the end

  void close(const base::Logger& log) {
    std::call_once(once, [&] {
      closing.Set();
      if (base::Error err = c->Close()) log.Debug("console operation failed", {{"op", "close"}, {"error", err}});
    });
  }
};

namespace {

// What a console's pump and its reader share.
struct pumpShared {
  std::mutex mu;
  std::string pending;
  base::Chan<char> wake{1};
  base::Latch ended;
};

}  // namespace

std::unique_ptr<Area> NewConsoleArea(SessionState& s) { return std::make_unique<ConsoleArea>(s); }

std::optional<Lane> ConsoleArea::LaneOf(std::string_view op) const {
  if (op.starts_with("console_")) return Lane::fast;
  return std::nullopt;
}

std::optional<contract::Value> ConsoleArea::Handle(const Request& r, bool, std::uint64_t ticket) {
  if (r.Op == "console_open") return consoleOpen(r, ticket);
  return consoleOp(r);
}

bool ConsoleArea::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  closeConsoles();
  return false;
}

ConsoleArea::reply ConsoleArea::consoleOpen(const Request& r, std::uint64_t ticket) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || consoles_.size() + startingConsoles_ >= kMaxConsoles) {
      return FailReply(r.ID, "too_many_consoles", kTooMany);
    }
    if (nextConsole_ + startingConsoles_ >= kMaxConsoleID) return FailReply(r.ID, "too_many_consoles", kNoMoreIDs);
    ++startingConsoles_;  // holds its place among the 3 while the shell starts
  }
  auto started = host_.Consoles ? host_.Consoles->StartConsole(r.Shell, int(r.Cols), int(r.Rows))
                                : base::Result<std::unique_ptr<Console>>(base::Fail(ErrUnsupported));
  if (!started || !*started) {
    {
      std::lock_guard lock(mu_);
      --startingConsoles_;
    }
    const base::Error err = started ? ErrConsoleEnded : started.error();
    return FailReply(r.ID, codeOf(err), "The console could not start: " + err.Text());
  }
  auto state = std::make_shared<consoleState>();
  state->c = std::shared_ptr<Console>(std::move(*started));
  state->shell = r.Shell;
  std::int64_t id = 0;
  std::uint64_t thread = 0;
  {
    std::lock_guard lock(mu_);
    --startingConsoles_;
    if (!closed_) {
      id = ++nextConsole_;
      consoles_[id] = state;
      // Its pump counts from now, so that Close waits for its end.
      thread = s_.ReserveThread();
    }
  }
  if (id == 0) {
    state->close(host_.Log);
    return contract::Value();
  }
  host_.Log.Info("remote tools console started", {{"consoleId", id}, {"shell", state->shell}});
  s_.Send(OkReply(r.ID, contract::Value::Object({{"consoleId", id}, {"shell", state->shell}})), ticket);
  s_.StartThread(thread, "remote tools console", [this, id, state, ticket] { pump(id, state, ticket); });
  return contract::Value();
}

ConsoleArea::reply ConsoleArea::consoleOp(const Request& r) {
  std::shared_ptr<consoleState> state;
  {
    std::lock_guard lock(mu_);
    if (auto it = consoles_.find(r.ConsoleID); it != consoles_.end()) state = it->second;
  }
  if (!state) return FailReply(0, "no_such_console", kNotOpen);
  base::Error err;
  if (r.Op == "console_close") {
    state->close(host_.Log);
  } else if (r.Op == "console_input") {
    if (auto n = state->c->Write(r.Data); !n) err = n.error();
  } else if (r.Op == "console_resize") {
    err = state->c->Resize(int(r.Cols), int(r.Rows));
  } else if (r.Op == "console_interrupt") {
    if (auto n = state->c->Write("\x03"); !n) err = n.error();
  }
  if (err) host_.Log.Debug("console operation failed", {{"op", r.Op}, {"error", err}});
  return contract::Value();
}

void ConsoleArea::pump(std::int64_t id, std::shared_ptr<consoleState> state, std::uint64_t ticket) {
  auto shared = std::make_shared<pumpShared>();
  base::Thread reader(
      "remote tools console reader",
      [this, state, shared] {
        std::string buf(kReadBytes, '\0');
        while (true) {
          auto n = state->c->Read(buf.data(), buf.size());
          if (!n) break;
          std::size_t held = 0;
          {
            std::lock_guard lock(shared->mu);
            shared->pending.append(buf.data(), *n);
            held = shared->pending.size();
          }
          shared->wake.TrySend(0);
          // A shell that floods its output is slowed down instead of filling memory.
          if (held < kPauseBytes) continue;
          while (held >= kResumeBytes && !state->closing.IsSet()) {
            base::Timer check(s_.clock(), kPauseCheck);
            base::Select({base::TimerCase(check), base::LatchCase(state->closing)});
            std::lock_guard lock(shared->mu);
            held = shared->pending.size();
          }
        }
        shared->ended.Set();
      },
      host_.Log);

  const auto flush = [&](bool holdBack) {
    std::string all;
    {
      std::lock_guard lock(shared->mu);
      all.swap(shared->pending);
    }
    if (holdBack) {
      const auto [head, tail] = completeUTF8(all);
      if (!tail.empty()) {
        std::lock_guard lock(shared->mu);
        shared->pending.insert(0, tail);
        all.resize(head.size());
      }
    }
    for (std::size_t pos = 0; pos < all.size();) {
      std::string_view piece = std::string_view(all).substr(pos, kMessageBytes);
      if (pos + piece.size() < all.size()) {
        if (const auto [head, tail] = completeUTF8(piece); !head.empty()) piece = head;
      }
      pos += piece.size();
      s_.Send(contract::Value::Object({{"type", "console_output"}, {"consoleId", id}, {"data", validUTF8(piece)}}),
              ticket);
    }
  };

  while (true) {
    std::optional<char> woken;
    if (base::Select({base::RecvCase(shared->wake, woken), base::LatchCase(shared->ended)}) == 1) break;
    // Output arriving meanwhile goes out in the same messages.
    base::Timer gather(s_.clock(), kGather);
    base::Select({base::TimerCase(gather), base::LatchCase(shared->ended)});
    flush(true);
  }
  flush(false);
  reader.Join();

  auto code = state->c->Wait();
  state->close(host_.Log);
  {
    std::lock_guard lock(mu_);
    consoles_.erase(id);
  }
  host_.Log.Info("remote tools console ended", {{"consoleId", id}});
  s_.Send(contract::Value::Object({{"type", "console_exit"},
                                   {"consoleId", id},
                                   {"exitCode", code ? contract::Value(*code) : contract::Value()}}),
          ticket);
}

void ConsoleArea::closeConsoles() {
  std::vector<std::shared_ptr<consoleState>> open;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, state] : consoles_) open.push_back(state);
  }
  for (auto& state : open) state->close(host_.Log);
}

}  // namespace fernlight::remotetools
