#include "internal/chatwin/web_surface.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/reaper.h"

namespace fernlight::chatwin {

namespace {

enum class lineKind { view, show, attention, typing, sent, close };

lineKind kindOf(const HostIn& in) {
  if (in.View) return lineKind::view;
  if (in.Show) return lineKind::show;
  if (in.Attention) return lineKind::attention;
  if (in.Typing) return lineKind::typing;
  if (in.Sent) return lineKind::sent;
  return lineKind::close;
}

// A line that a newer one of its kind makes moot: it says the whole view, or
// asks what the newer one asks again.
bool isMoot(lineKind k) { return k == lineKind::view || k == lineKind::show || k == lineKind::attention; }

// What the surfaces' ends are counted as, and their last threads handed over as.
constexpr std::string_view kSurfaceKind = "chat web surface";

}  // namespace

void joinWebSurfaces() { base::ProcessReaper().Join(kSurfaceKind); }

bool startWebWith(const std::shared_ptr<window>& w, const std::vector<std::string>& host, const childLauncher& launch,
                  std::shared_ptr<base::Clock> clock) {
  if (host.empty() || host[0].empty() || !w) return false;
  auto child = launch(host);
  if (!child) return false;
  auto s = std::make_shared<webSurface>(w, std::move(*child), std::move(clock));
  w->startWaiting(s);
  s->start();
  return true;
}

bool startWeb(const std::shared_ptr<window>& w, const std::vector<std::string>& host) {
  return startWebWith(w, host, systemLauncher(), base::RealClock());
}

// What the surface's threads hold: everything they touch, but not the surface.
struct webSurface::state : std::enable_shared_from_this<state> {
  state(std::weak_ptr<window> win, std::unique_ptr<hostChild> child, std::shared_ptr<base::Clock> c)
      : w(std::move(win)), cmd(std::move(child)), clock(std::move(c)) {}
  ~state() {
    std::lock_guard lock(mu);
    if (stallTimer) clock->Cancel(stallTimer);
  }

  void follow();
  void watch();
  void serve();
  void writeLines();
  void acknowledge(HostSend msg);
  void queue(HostIn in);
  void close();
  // Under mu: the child is owed lines from now on, unless it was already.
  void oweLocked();
  // Under mu: nothing is owed any more.
  void settledLocked();
  void armLocked(base::Duration d);
  void stallCheck(std::uint64_t gen);

  const std::weak_ptr<window> w;
  const std::unique_ptr<hostChild> cmd;
  const std::shared_ptr<base::Clock> clock;
  // The surface the window knows, for telling it which one is ready or failed:
  // held only for the call, and gone once the window has let go of it.
  std::weak_ptr<webSurface> handle;  // set by start, before any thread

  std::mutex mu;
  std::condition_variable changed;  // the queue or the writer's state changed
  std::deque<HostIn> queued;        // under mu, oldest first
  std::size_t waitingAcks = 0;      // under mu: "sent" lines in queued
  bool closing = false;             // under mu: close was called; nothing more is queued
  bool broken = false;              // under mu: a write failed; the writer is done
  bool ended = false;               // under mu: the child's output ended
  // Under mu: since when the child has been owed lines without taking a byte.
  std::optional<base::MonoTime> owedSince;
  base::TimerID stallTimer = 0;  // under mu; 0: none
  std::uint64_t stallGen = 0;    // under mu: tells the armed stall timer from stale ones

  bool ready = false;  // the reader's own
  base::Latch readySignal, exitSignal;
  base::Chan<HostSend> sends{kSendBacklog};  // the reader to the send task
};

webSurface::webSurface(std::weak_ptr<window> w, std::unique_ptr<hostChild> cmd, std::shared_ptr<base::Clock> clock)
    : st_(std::make_shared<state>(std::move(w), std::move(cmd), std::move(clock))) {}

webSurface::~webSurface() {
  if (!started_) return;
  // The threads end once the child has, which may take until a watchdog kills
  // it: nothing waits for them here, the reaper joins them. The surface's end is
  // no longer promised only after that (live_ goes last).
  st_->close();
  for (base::Thread* t : {&watchdog_, &reader_, &writer_, &sender_}) {
    base::ProcessReaper().Adopt(std::move(*t), std::string(kSurfaceKind));
  }
}

void webSurface::start() {
  started_ = true;
  live_ = base::ProcessReaper().Live(std::string(kSurfaceKind));
  st_->handle = weak_from_this();
  auto st = st_;
  watchdog_ = base::Thread("chat host watchdog", [st] { st->watch(); });
  writer_ = base::Thread("chat host writer", [st] { st->writeLines(); });
  sender_ = base::Thread("chat send", [st] { st->serve(); });
  reader_ = base::Thread("chat host reader", [st] { st->follow(); });
}

void webSurface::state::watch() {
  base::Timer timeout(clock, ReadyTimeout);
  const base::SelectCase cases[] = {base::TimerCase(timeout), base::LatchCase(readySignal),
                                    base::LatchCase(exitSignal)};
  if (base::Select(cases) == 0) cmd->kill();
}

void webSurface::state::follow() {
  LineReader reader(cmd->output(), kParentLineBuffer, kParentLineLimit);
  const base::Context ctx = base::Context::Background(clock);
  bool atEnd = true;  // the child's output came to its end
  for (;;) {
    auto line = reader.Next();
    if (!line) {
      atEnd = false;
      break;
    }
    if (!*line) break;
    auto out = DecodeHostOut(**line);
    if (!out) continue;
    if (out->Event == "ready" && !ready) {
      readySignal.Set();
      if (auto win = w.lock()) {
        if (auto me = handle.lock()) win->ready(me.get());
      }
      ready = true;
    }
    if (out->Send && ready) {
      // One task serves the messages in order, so a slow send never holds up the
      // reader and a flood of them waits here instead of in threads of its own.
      base::Ignore(sends.Send(ctx, std::move(*out->Send)),
                   "refused only once the surface is closing, when nothing is sent any more");
    }
    if (out->Typing && ready) {
      if (auto win = w.lock()) win->personTyping(*out->Typing);
    }
  }
  sends.Close();
  // A line over the limit or a failed read: nothing more of this child is read,
  // so it must not live on, taking the person's replies to nowhere.
  if (!atEnd) cmd->kill();
  cmd->wait();
  exitSignal.Set();
  bool open;
  {
    std::lock_guard lock(mu);
    ended = true;
    queued.clear();
    waitingAcks = 0;
    open = !closing;
  }
  changed.notify_all();
  // Still open: the child died or gave up, and the native window takes over.
  if (open) {
    // The window may let go of the surface there: its end then hands this
    // thread to the reaper.
    if (auto win = w.lock()) {
      if (auto me = handle.lock()) win->failed(me.get());
    }
  }
}

void webSurface::state::serve() {
  const base::Context ctx = base::Context::Background(clock);
  for (;;) {
    auto next = sends.Recv(ctx);
    if (!next || !*next) return;
    acknowledge(std::move(**next));
  }
}

void webSurface::state::acknowledge(HostSend msg) {
  bool ok = false;
  if (auto win = w.lock()) ok = win->send(msg.Text);
  {
    std::unique_lock lock(mu);
    // The child's own backlog holds up only the next of its messages.
    changed.wait(lock, [&] { return waitingAcks < kMaxWaitingAcks || closing || broken || ended; });
    if (closing || broken || ended) return;
    queued.push_back(HostIn{.Sent = HostSent{msg.ID, ok}});
    ++waitingAcks;
    oweLocked();
  }
  changed.notify_all();
}

void webSurface::state::queue(HostIn in) {
  HostIn dropped;  // freed after the lock
  {
    std::lock_guard lock(mu);
    if (closing || broken || ended) return;
    const lineKind k = kindOf(in);
    auto same = [k](const HostIn& q) { return kindOf(q) == k; };
    auto old = queued.end();
    if (isMoot(k)) {
      old = std::find_if(queued.begin(), queued.end(), same);
    } else if (k == lineKind::typing &&
               std::size_t(std::count_if(queued.begin(), queued.end(), same)) >= kMaxWaitingTyping) {
      old = std::find_if(queued.begin(), queued.end(), same);  // the oldest state goes
    }
    if (old != queued.end()) {
      dropped = std::move(*old);
      queued.erase(old);
    }
    // At the end, so that the child sees what came before it first.
    queued.push_back(std::move(in));
    oweLocked();
  }
  changed.notify_all();
}

void webSurface::state::writeLines() {
  viewLines views;
  for (;;) {
    HostIn next;
    {
      std::unique_lock lock(mu);
      changed.wait(lock, [&] { return !queued.empty() || ended; });
      if (ended) break;
      next = std::move(queued.front());
      queued.pop_front();
      if (next.Sent) --waitingAcks;
    }
    changed.notify_all();  // room for an acknowledgement
    const std::string line = next.View ? views.line(*next.View) : EncodeHostIn(next) + "\n";
    base::Error err;
    for (std::size_t at = 0; at < line.size(); at += kWriteChunk) {
      err = cmd->input().Write(std::string_view(line).substr(at, kWriteChunk));
      if (err) break;
      std::lock_guard lock(mu);
      owedSince = clock->Monotonic();
    }
    {
      std::lock_guard lock(mu);
      if (err) {
        // A dead child: its reader sees the end of its output and hands over.
        broken = true;
        queued.clear();
        waitingAcks = 0;
      }
      if (queued.empty()) settledLocked();
    }
    changed.notify_all();
    if (err || next.Close) break;
  }
  cmd->input().Close();
}

void webSurface::state::oweLocked() {
  if (owedSince) return;
  owedSince = clock->Monotonic();
  armLocked(kWriteStall);
}

void webSurface::state::settledLocked() {
  owedSince.reset();
  ++stallGen;
  if (stallTimer) clock->Cancel(stallTimer);
  stallTimer = 0;
}

void webSurface::state::armLocked(base::Duration d) {
  const std::uint64_t gen = ++stallGen;
  if (stallTimer) clock->Cancel(stallTimer);
  std::weak_ptr<state> weak = weak_from_this();
  stallTimer = clock->Schedule(d, [weak, gen] {
    if (auto s = weak.lock()) s->stallCheck(gen);
  });
}

void webSurface::state::stallCheck(std::uint64_t gen) {
  {
    std::lock_guard lock(mu);
    if (gen != stallGen || !owedSince) return;
    stallTimer = 0;
    const base::Duration waited = clock->Monotonic() - *owedSince;
    if (waited < kWriteStall) {
      armLocked(kWriteStall - waited);
      return;
    }
    owedSince.reset();
  }
  // It stopped reading: killed, its output ends and the reader hands over.
  cmd->kill();
}

void webSurface::render(const View& view, const std::vector<Line>&) { st_->queue(HostIn{.View = view}); }

void webSurface::show() {
  st_->cmd->allowForeground();
  st_->queue(HostIn{.Show = true});
}

void webSurface::attention() { st_->queue(HostIn{.Attention = true}); }

void webSurface::typing(bool on) { st_->queue(HostIn{.Typing = on}); }

void webSurface::close() { st_->close(); }

void webSurface::state::close() {
  {
    std::lock_guard lock(mu);
    if (closing) return;
    if (!broken && !ended) {
      queued.push_back(HostIn{.Close = true});
      oweLocked();
    }
    closing = true;
  }
  changed.notify_all();
}

}  // namespace fernlight::chatwin
