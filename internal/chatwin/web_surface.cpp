#include "internal/chatwin/web_surface.h"

#include <algorithm>
#include <chrono>
#include <utility>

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

webSurface::webSurface(std::weak_ptr<window> w, std::unique_ptr<hostChild> cmd, std::shared_ptr<base::Clock> clock)
    : w_(std::move(w)), cmd_(std::move(cmd)), clock_(std::move(clock)) {}

webSurface::~webSurface() {
  {
    std::lock_guard lock(mu_);
    if (stallTimer_) clock_->Cancel(stallTimer_);
  }
  if (!started_) return;
  // The others have let go of the surface, so they are at their end; the one
  // this runs on, if any, is handed to the reaper. The surface's end is no
  // longer promised only after that (live_ goes last).
  for (base::Thread* t : {&watchdog_, &reader_, &writer_, &sender_}) {
    base::ProcessReaper().End(std::move(*t), std::string(kSurfaceKind));
  }
}

void webSurface::start() {
  started_ = true;
  live_ = base::ProcessReaper().Live(std::string(kSurfaceKind));
  auto self = shared_from_this();
  watchdog_ = base::Thread("chat host watchdog", [self] { self->watch(); });
  writer_ = base::Thread("chat host writer", [self] { self->writeLines(); });
  sender_ = base::Thread("chat send", [self] { self->serve(); });
  reader_ = base::Thread("chat host reader", [self] { self->follow(); });
}

void webSurface::watch() {
  base::Timer timeout(clock_, ReadyTimeout);
  const base::SelectCase cases[] = {base::TimerCase(timeout), base::LatchCase(readySignal_),
                                    base::LatchCase(exitSignal_)};
  if (base::Select(cases) == 0) cmd_->kill();
}

void webSurface::follow() {
  LineReader lines(cmd_->output(), kParentLineBuffer, kParentLineLimit);
  const base::Context ctx = base::Context::Background(clock_);
  bool ended = true;  // the child's output came to its end
  for (;;) {
    auto line = lines.Next();
    if (!line) {
      ended = false;
      break;
    }
    if (!*line) break;
    auto out = DecodeHostOut(**line);
    if (!out) continue;
    if (out->Event == "ready" && !ready_) {
      readySignal_.Set();
      if (auto w = w_.lock()) w->ready(this);
      ready_ = true;
    }
    if (out->Send && ready_) {
      // One task serves the messages in order, so a slow send never holds up the
      // reader and a flood of them waits here instead of in threads of its own.
      base::Ignore(sends_.Send(ctx, std::move(*out->Send)),
                   "refused only once the surface is closing, when nothing is sent any more");
    }
    if (out->Typing && ready_) {
      if (auto w = w_.lock()) w->personTyping(*out->Typing);
    }
  }
  sends_.Close();
  // A line over the limit or a failed read: nothing more of this child is read,
  // so it must not live on, taking the person's replies to nowhere.
  if (!ended) cmd_->kill();
  cmd_->wait();
  exitSignal_.Set();
  bool open;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    queue_.clear();
    waitingAcks_ = 0;
    open = !closing_;
  }
  changed_.notify_all();
  // Still open: the child died or gave up, and the native window takes over.
  if (open) {
    if (auto w = w_.lock()) w->failed(this);
  }
}

void webSurface::serve() {
  const base::Context ctx = base::Context::Background(clock_);
  for (;;) {
    auto next = sends_.Recv(ctx);
    if (!next || !*next) return;
    acknowledge(std::move(**next));
  }
}

void webSurface::acknowledge(HostSend msg) {
  bool ok = false;
  if (auto w = w_.lock()) ok = w->send(msg.Text);
  {
    std::unique_lock lock(mu_);
    // The child's own backlog holds up only the next of its messages.
    changed_.wait(lock, [&] { return waitingAcks_ < kMaxWaitingAcks || closing_ || broken_ || ended_; });
    if (closing_ || broken_ || ended_) return;
    queue_.push_back(HostIn{.Sent = HostSent{msg.ID, ok}});
    ++waitingAcks_;
    oweLocked();
  }
  changed_.notify_all();
}

void webSurface::queue(HostIn in) {
  HostIn dropped;  // freed after the lock
  {
    std::lock_guard lock(mu_);
    if (closing_ || broken_ || ended_) return;
    const lineKind k = kindOf(in);
    auto same = [k](const HostIn& q) { return kindOf(q) == k; };
    auto old = queue_.end();
    if (isMoot(k)) {
      old = std::find_if(queue_.begin(), queue_.end(), same);
    } else if (k == lineKind::typing &&
               std::size_t(std::count_if(queue_.begin(), queue_.end(), same)) >= kMaxWaitingTyping) {
      old = std::find_if(queue_.begin(), queue_.end(), same);  // the oldest state goes
    }
    if (old != queue_.end()) {
      dropped = std::move(*old);
      queue_.erase(old);
    }
    // At the end, so that the child sees what came before it first.
    queue_.push_back(std::move(in));
    oweLocked();
  }
  changed_.notify_all();
}

void webSurface::writeLines() {
  viewLines views;
  for (;;) {
    HostIn next;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return !queue_.empty() || ended_; });
      if (ended_) break;
      next = std::move(queue_.front());
      queue_.pop_front();
      if (next.Sent) --waitingAcks_;
    }
    changed_.notify_all();  // room for an acknowledgement
    const std::string line = next.View ? views.line(*next.View) : EncodeHostIn(next) + "\n";
    base::Error err;
    for (std::size_t at = 0; at < line.size(); at += kWriteChunk) {
      err = cmd_->input().Write(std::string_view(line).substr(at, kWriteChunk));
      if (err) break;
      std::lock_guard lock(mu_);
      owedSince_ = clock_->Monotonic();
    }
    {
      std::lock_guard lock(mu_);
      if (err) {
        // A dead child: its reader sees the end of its output and hands over.
        broken_ = true;
        queue_.clear();
        waitingAcks_ = 0;
      }
      if (queue_.empty()) settledLocked();
    }
    changed_.notify_all();
    if (err || next.Close) break;
  }
  cmd_->input().Close();
}

void webSurface::oweLocked() {
  if (owedSince_) return;
  owedSince_ = clock_->Monotonic();
  armLocked(kWriteStall);
}

void webSurface::settledLocked() {
  owedSince_.reset();
  ++stallGen_;
  if (stallTimer_) clock_->Cancel(stallTimer_);
  stallTimer_ = 0;
}

void webSurface::armLocked(base::Duration d) {
  const std::uint64_t gen = ++stallGen_;
  if (stallTimer_) clock_->Cancel(stallTimer_);
  std::weak_ptr<webSurface> weak = weak_from_this();
  stallTimer_ = clock_->Schedule(d, [weak, gen] {
    if (auto s = weak.lock()) s->stallCheck(gen);
  });
}

void webSurface::stallCheck(std::uint64_t gen) {
  {
    std::lock_guard lock(mu_);
    if (gen != stallGen_ || !owedSince_) return;
    stallTimer_ = 0;
    const base::Duration waited = clock_->Monotonic() - *owedSince_;
    if (waited < kWriteStall) {
      armLocked(kWriteStall - waited);
      return;
    }
    owedSince_.reset();
  }
  // It stopped reading: killed, its output ends and the reader hands over.
  cmd_->kill();
}

void webSurface::render(const View& view, const std::vector<Line>&) { queue(HostIn{.View = view}); }

void webSurface::show() {
  cmd_->allowForeground();
  queue(HostIn{.Show = true});
}

void webSurface::attention() { queue(HostIn{.Attention = true}); }

void webSurface::typing(bool on) { queue(HostIn{.Typing = on}); }

void webSurface::close() {
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    if (!broken_ && !ended_) {
      queue_.push_back(HostIn{.Close = true});
      oweLocked();
    }
    closing_ = true;
  }
  changed_.notify_all();
}

}  // namespace fernlight::chatwin
