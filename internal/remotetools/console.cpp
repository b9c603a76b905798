// The console operations of a session: opening (at most 3 at once), input,
// resize, interrupt and close, and one output pump per console that gathers
// the shell's output into few, large messages and reports its end.
//
// Threads and locks. Each console has a pump thread, which owns a reader
// thread. They share only the pump's pending buffer (its own mutex, never
// held with another lock), a one-slot wake-up and the end latch. The session's
// mu_ guards the console table, the id counter and the pump threads; it is
// never held while a console, the platform or emit is called.
#include <algorithm>

#include "internal/base/chan.h"
#include "internal/base/select.h"
#include "internal/base/text.h"
#include "internal/remotetools/console.h"
#include "internal/remotetools/errors.h"
#include "internal/remotetools/platform.h"
#include "internal/remotetools/session.h"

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

const base::Error ErrConsoleEnded = base::NewError("the console's output has ended");

base::Result<std::unique_ptr<Console>> Platform::StartConsole(std::string_view, int, int) {
  return base::Fail(ErrUnsupported);
}

lineEditor::fed lineEditor::feed(std::string_view bytes) {
  std::lock_guard lock(mu_);
  fed out;
  static constexpr std::string_view kRubOut = "\b \b";
  for (std::size_t pos = 0; pos < bytes.size();) {
    const base::DecodedRune d = base::DecodeRune(bytes, pos);
    pos += d.size;
    const char32_t c = d.rune;
    if (esc_ == 2) {
      esc_ = 1;
      continue;
    }
    if (esc_ == 1) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '~') esc_ = 0;
      continue;
    }
    if (c == 27) {
      esc_ = 2;
    } else if (c == '\r' || c == '\n') {
      out.echo += "\r\n";
      std::string line;
      for (char32_t r : line_) base::AppendUTF8(line, r);
      out.lines.push_back(line + "\r\n");
      line_.clear();
    } else if (c == 8 || c == 127) {
      if (!line_.empty()) {
        line_.pop_back();
        out.echo += kRubOut;
      }
    } else if (c == 21) {
      for (std::size_t i = 0; i < line_.size(); ++i) out.echo += kRubOut;
      line_.clear();
    } else if (c < ' ' && c != '\t') {
      // Ctrl-C and the other controls mean nothing to a plain shell's input.
    } else {
      line_.push_back(c);
      base::AppendUTF8(out.echo, c);
    }
  }
  return out;
}

std::pair<std::string_view, std::string_view> completeUTF8(std::string_view bytes) {
  const std::size_t n = bytes.size();
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t start = n;
  for (std::size_t i = n; i > 0 && n - i < 4; --i) {
    if ((at(i - 1) & 0xC0) != 0x80) {
      start = i - 1;
      break;
    }
  }
  const std::pair<std::string_view, std::string_view> whole{bytes, {}};
  if (start == n) return whole;
  const unsigned char b = at(start);
  const std::size_t need = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
  const std::size_t have = n - start;
  if (need == 0 || have >= need) return whole;
  if (have >= 2) {
    const unsigned char lo = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
    if (at(start + 1) < lo || at(start + 1) > hi) return whole;
  }
  return {bytes.substr(0, start), bytes.substr(start)};
}

std::string validUTF8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  bool inBad = false;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const base::DecodedRune d = base::DecodeRune(bytes, pos);
    const bool bad = d.rune == base::kReplacementChar && d.size == 1;
    if (bad && !inBad) base::AppendUTF8(out, base::kReplacementChar);
    if (!bad) out.append(bytes.substr(pos, d.size));
    inBad = bad;
    pos += d.size;
  }
  return out;
}

struct Session::consoleState {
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

bool Session::idleLocked() const {
  return slow_.queue.empty() && slow_.running == 0 && steps_.queue.empty() && steps_.running == 0 && pumpsRunning_ == 0;
}

Session::reply Session::consoleOpen(const Request& r, std::uint64_t ticket) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || consoles_.size() + startingConsoles_ >= kMaxConsoles) {
      return FailReply(r.ID, "too_many_consoles", kTooMany);
    }
    if (nextConsole_ + startingConsoles_ >= kMaxConsoleID) return FailReply(r.ID, "too_many_consoles", kNoMoreIDs);
    ++startingConsoles_;  // holds its place among the 3 while the shell starts
  }
  auto started = host_.Platform ? host_.Platform->StartConsole(r.Shell, int(r.Cols), int(r.Rows))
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
  {
    std::lock_guard lock(mu_);
    --startingConsoles_;
    if (!closed_) {
      id = ++nextConsole_;
      consoles_[id] = state;
      ++pumpsRunning_;
      ++starting_;
    }
  }
  if (id == 0) {
    state->close(host_.Log);
    return contract::Value();
  }
  host_.Log.Info("remote tools console started", {{"consoleId", id}, {"shell", state->shell}});
  send(OkReply(r.ID, contract::Value::Object({{"consoleId", id}, {"shell", state->shell}})), ticket);

  base::Thread t(
      "remote tools console",
      [self = shared_from_this(), id, state, ticket] {
        self->ownThread();
        self->pump(id, state, ticket);
      },
      host_.Log);
  std::vector<base::Thread> done;
  {
    std::lock_guard lock(mu_);
    pumps_[id] = std::move(t);
    --starting_;
    registered_.notify_all();
    for (auto it = endedPumps_.begin(); it != endedPumps_.end();) {
      if (auto p = pumps_.find(*it); p != pumps_.end()) {
        done.push_back(std::move(p->second));
        pumps_.erase(p);
        it = endedPumps_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& d : done) d.Join();
  return contract::Value();
}

Session::reply Session::consoleOp(const Request& r) {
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

void Session::pump(std::int64_t id, std::shared_ptr<consoleState> state, std::uint64_t ticket) {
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
            base::Timer check(clock_, kPauseCheck);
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
      send(contract::Value::Object({{"type", "console_output"}, {"consoleId", id}, {"data", validUTF8(piece)}}),
           ticket);
    }
  };

  while (true) {
    std::optional<char> woken;
    if (base::Select({base::RecvCase(shared->wake, woken), base::LatchCase(shared->ended)}) == 1) break;
    // Output arriving meanwhile goes out in the same messages.
    base::Timer gather(clock_, kGather);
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
  send(contract::Value::Object({{"type", "console_exit"},
                                {"consoleId", id},
                                {"exitCode", code ? contract::Value(*code) : contract::Value()}}),
       ticket);
  std::lock_guard lock(mu_);
  --pumpsRunning_;
  endedPumps_.push_back(id);
  if (idleLocked() && closeWait_) {
    std::lock_guard waitLock(closeWait_->mu);
    closeWait_->idle = true;
    closeWait_->cv.notify_all();
  }
}

void Session::closeConsoles() {
  std::vector<std::shared_ptr<consoleState>> open;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, state] : consoles_) open.push_back(state);
  }
  for (auto& state : open) state->close(host_.Log);
}

}  // namespace fernlight::remotetools
