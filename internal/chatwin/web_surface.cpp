#include "internal/chatwin/web_surface.h"

namespace fernlight::chatwin {

bool startWebWith(const std::shared_ptr<window>& w, const std::vector<std::string>& host, const childLauncher& launch,
                  std::shared_ptr<base::Clock> clock) {
  if (host.empty() || host[0].empty() || !w) return false;
  auto child = launch(host);
  if (!child) return false;
  auto s = std::make_shared<webSurface>(w, std::move(*child));
  w->startWaiting(s);
  s->start(std::move(clock));
  return true;
}

bool startWeb(const std::shared_ptr<window>& w, const std::vector<std::string>& host) {
  return startWebWith(w, host, systemLauncher(), base::RealClock());
}

webSurface::webSurface(std::weak_ptr<window> w, std::unique_ptr<hostChild> cmd)
    : w_(std::move(w)), cmd_(std::move(cmd)), in_(&cmd_->input()) {}

webSurface::~webSurface() {
  std::list<task> sends;
  {
    std::lock_guard lock(tasksMu_);
    sends.swap(sends_);
  }
  // Joined here (or left to finish, for the task that let go of the surface last).
  sends.clear();
}

void webSurface::start(std::shared_ptr<base::Clock> clock) {
  auto self = shared_from_this();
  watchdog_ = base::Thread("chat host watchdog", [self, clock] { self->watch(clock); });
  reader_ = base::Thread("chat host reader", [self] { self->follow(); });
}

void webSurface::watch(std::shared_ptr<base::Clock> clock) {
  base::Timer timeout(std::move(clock), ReadyTimeout);
  const base::SelectCase cases[] = {base::TimerCase(timeout), base::LatchCase(readySignal_),
                                    base::LatchCase(exitSignal_)};
  if (base::Select(cases) == 0) cmd_->kill();
}

void webSurface::follow() {
  LineReader lines(cmd_->output(), kParentLineBuffer, kParentLineLimit);
  for (;;) {
    auto line = lines.Next();
    if (!line || !*line) break;
    auto out = DecodeHostOut(**line);
    if (!out) continue;
    if (out->Event == "ready" && !ready_) {
      readySignal_.Set();
      if (auto w = w_.lock()) w->ready(this);
      ready_ = true;
    }
    if (out->Send && ready_) {
      // Each message on a task of its own: a slow send never holds up the reader,
      // so acknowledgements may come back in another order.
      std::lock_guard lock(tasksMu_);
      sends_.remove_if([](const task& t) { return t.done.load(); });
      task& t = sends_.emplace_back();
      t.thread = base::Thread("chat send", [self = shared_from_this(), msg = std::move(*out->Send), &t] {
        self->acknowledge(msg);
        t.done.store(true);
      });
    }
    if (out->Typing && ready_) {
      if (auto w = w_.lock()) w->personTyping(*out->Typing);
    }
  }
  cmd_->wait();
  exitSignal_.Set();
  bool open;
  {
    std::lock_guard lock(mu_);
    open = in_ != nullptr;
  }
  // Still open: the child died or gave up, and the native window takes over.
  if (open) {
    if (auto w = w_.lock()) w->failed(this);
  }
}

void webSurface::acknowledge(HostSend msg) {
  bool ok = false;
  if (auto w = w_.lock()) ok = w->send(msg.Text);
  write(HostIn{.Sent = HostSent{msg.ID, ok}});
}

void webSurface::write(const HostIn& in) {
  const std::string line = EncodeHostIn(in) + "\n";
  std::lock_guard lock(mu_);
  if (in_) in_->Write(line);  // a dead child is noticed by the reader
}

void webSurface::render(const View& view, const std::vector<Line>&) { write(HostIn{.View = view}); }

void webSurface::show() {
  cmd_->allowForeground();
  write(HostIn{.Show = true});
}

void webSurface::attention() { write(HostIn{.Attention = true}); }

void webSurface::typing(bool on) { write(HostIn{.Typing = on}); }

void webSurface::close() {
  write(HostIn{.Close = true});
  std::lock_guard lock(mu_);
  if (in_) in_->Close();
  in_ = nullptr;
}

}  // namespace fernlight::chatwin
