#include "internal/chatwin/window.h"

namespace fernlight::chatwin {

afterFunc afterOn(std::shared_ptr<base::Clock> clock) {
  return [clock](base::Duration d, std::function<void()> fire) -> stopFunc {
    const base::TimerID id = clock->Schedule(d, std::move(fire));
    return [clock, id] { return clock->Cancel(id); };
  };
}

typingReporter::typingReporter(std::function<void(bool)> emit, std::shared_ptr<base::Clock> now, afterFunc after)
    : emit_(std::move(emit)), now_(std::move(now)), after_(std::move(after)) {}

void typingReporter::changed(bool on) {
  if (!on) {
    off();
    return;
  }
  bool report = false;
  stopFunc old;
  {
    std::lock_guard lock(mu_);
    const base::MonoTime t = now_->Monotonic();
    if (!on_ || t - lastOn_ >= kTypingRepeat) {
      report = true;
      on_ = true;
      lastOn_ = t;
    }
    old = std::move(idle_);
    const std::uint64_t gen = ++gen_;
    std::weak_ptr<typingReporter> weak = weak_from_this();
    idle_ = after_(kTypingIdle, [weak, gen] {
      if (auto r = weak.lock()) r->idleFor(gen);
    });
  }
  // A stale timer that still fires finds an old generation and does nothing.
  if (old) old();
  if (report && emit_) emit_(true);
}

void typingReporter::idleFor(std::uint64_t gen) {
  {
    std::lock_guard lock(mu_);
    if (gen != gen_ || !on_) return;
    on_ = false;
    idle_ = nullptr;
  }
  if (emit_) emit_(false);
}

void typingReporter::off() {
  if (reset() && emit_) emit_(false);
}

void typingReporter::stop() { reset(); }

bool typingReporter::reset() {
  bool was = false;
  stopFunc old;
  {
    std::lock_guard lock(mu_);
    old = std::move(idle_);
    idle_ = nullptr;
    ++gen_;
    was = on_;
    on_ = false;
  }
  if (old) old();
  return was;
}

window::window(Options opts, afterFunc after, nativeOpener native)
    : opts_(std::move(opts)), after_(std::move(after)), native_(std::move(native)) {}

std::shared_ptr<window> window::make(Options opts, afterFunc after, std::shared_ptr<base::Clock> clock,
                                     nativeOpener native) {
  std::shared_ptr<window> w(new window(std::move(opts), after, std::move(native)));
  std::weak_ptr<window> weak = w;
  w->clock_ = clock;
  w->reporter_ = std::make_shared<typingReporter>(
      [weak](bool on) {
        if (auto self = weak.lock()) self->personTyping(on);
      },
      std::move(clock), std::move(after));
  return w;
}

window::~window() { Close(); }

std::pair<View, std::vector<Line>> window::snapshot() const {
  std::vector<Line> lines;
  lines.reserve(lines_.size());
  for (const numbered& n : lines_) lines.push_back(n.line);
  return {buildView(lines_, opts_), std::move(lines)};
}

std::pair<View, std::vector<Line>> window::snapshotLocked() {
  std::lock_guard lock(mu_);
  return snapshot();
}

void window::Add(const Line& in) {
  Line line = in;
  line.Text = Clean(in.Text);
  if (line.Text.empty()) return;
  const bool theirs = !line.Mine && !line.System;
  std::shared_ptr<surface> s;
  std::pair<View, std::vector<Line>> snap;
  std::uint64_t rev = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    lines_.push_back(numbered{++next_, std::move(line)});
    if (lines_.size() > kMaxLines) lines_.erase(lines_.begin(), lines_.begin() + (lines_.size() - kMaxLines));
    rev = ++rev_;
    // Without a surface (one starting, or the native window opening after the web
    // view failed) the one that comes shows what it missed.
    if ((waiting_ || !cur_) && theirs) notice_ = true;
    if (!cur_ || waiting_) return;
    s = cur_;
    snap = snapshot();
  }
  renderNewest(s, std::move(snap), rev);
  if (theirs) s->attention();
}

void window::Show() {
  std::shared_ptr<surface> s;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (waiting_ || !cur_) {
      shown_ = true;
      return;
    }
    s = cur_;
  }
  s->show();
}

void window::Close() {
  std::shared_ptr<surface> s;
  stopFunc stop;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    s = std::move(cur_);
    cur_.reset();
    stop = std::move(typingStop_);
    typingStop_ = nullptr;
    techTyping_ = false;
  }
  if (stop) stop();
  if (reporter_) reporter_->stop();
  if (s) s->close();
}

void window::Typing(bool on) {
  std::shared_ptr<surface> s;
  stopFunc old;
  bool was = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    old = std::move(typingStop_);
    typingStop_ = nullptr;
    was = techTyping_;
    techTyping_ = on;
    const std::uint64_t gen = ++typingGen_;
    if (on) {
      std::weak_ptr<window> weak = weak_from_this();
      typingStop_ = after_(kTypingShownFor, [weak, gen] {
        if (auto w = weak.lock()) w->typingExpired(gen);
      });
    }
    if (on != was && cur_ && !waiting_) s = cur_;
  }
  if (old) old();
  if (s) typingNewest(s, on);
}

void window::typingExpired(std::uint64_t gen) {
  std::shared_ptr<surface> s;
  {
    std::lock_guard lock(mu_);
    if (closed_ || gen != typingGen_ || !techTyping_) return;
    techTyping_ = false;
    typingStop_ = nullptr;
    if (cur_ && !waiting_) s = cur_;
  }
  if (s) typingNewest(s, false);
}

// Snapshots are taken under mu_ and rendered outside it, so a line added by
// another task in between renders on its own and may reach the surface first;
// the surface, which keeps only the last render, would then show less than the
// conversation holds. Whoever renders looks again afterwards and renders the
// newest state while it changed meanwhile, so the last render is the newest.
void window::renderNewest(const std::shared_ptr<surface>& s, std::pair<View, std::vector<Line>> snap,
                          std::uint64_t rev) {
  for (;;) {
    s->render(snap.first, snap.second);
    std::lock_guard lock(mu_);
    if (rev == rev_ || closed_ || cur_ != s || waiting_) return;
    rev = rev_;
    snap = snapshot();
  }
}

// The same for the typing state: a report and an expiry on two tasks could
// otherwise leave the surface showing the older one.
void window::typingNewest(const std::shared_ptr<surface>& s, bool on) {
  for (;;) {
    s->typing(on);
    std::lock_guard lock(mu_);
    if (techTyping_ == on || closed_ || cur_ != s || waiting_) return;
    on = techTyping_;
  }
}

void window::startWaiting(std::shared_ptr<surface> s) {
  std::lock_guard lock(mu_);
  cur_ = std::move(s);
  waiting_ = true;
}

void window::install(std::shared_ptr<surface> s) {
  std::lock_guard lock(mu_);
  cur_ = std::move(s);
  waiting_ = false;
}

void window::ready(const surface* s) {
  std::shared_ptr<surface> cur;
  std::pair<View, std::vector<Line>> snap;
  std::uint64_t rev = 0;
  bool typing = false, shown = false, notice = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !cur_ || cur_.get() != s || !waiting_) return;
    waiting_ = false;
    shown = std::exchange(shown_, false);
    notice = std::exchange(notice_, false);
    typing = techTyping_;
    snap = snapshot();
    rev = rev_;
    cur = cur_;
  }
  renderNewest(cur, std::move(snap), rev);
  if (typing) typingNewest(cur, true);
  if (shown) {
    cur->show();
  } else if (notice) {
    cur->attention();
  }
}

void window::failed(const surface* s) {
  bool waiting = false, shown = false, notice = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !cur_ || cur_.get() != s || !native_) {
      if (cur_ && cur_.get() == s) {
        cur_.reset();
        waiting_ = false;
      }
      return;
    }
    waiting = std::exchange(waiting_, false);
    shown = std::exchange(shown_, false);
    notice = std::exchange(notice_, false);
    cur_.reset();
  }
  base::Result<std::shared_ptr<surface>> opened = native_(shared_from_this());
  // Without it the window goes on without a surface: lines are kept, nothing drawn.
  if (!opened) return;
  std::shared_ptr<surface> n = *opened;
  std::pair<View, std::vector<Line>> snap;
  std::uint64_t rev = 0;
  bool typing = false, late = false;
  {
    std::lock_guard lock(mu_);
    late = closed_;
    if (!late) {
      cur_ = n;
      snap = snapshot();
      rev = rev_;
      typing = techTyping_;
      // What was asked or came while the native window was opening.
      shown = std::exchange(shown_, false) || shown;
      notice = std::exchange(notice_, false) || notice;
    }
  }
  if (late) {
    n->close();
    return;
  }
  const bool anyLine = !snap.second.empty();
  renderNewest(n, std::move(snap), rev);
  if (typing) typingNewest(n, true);
  if (shown) {
    n->show();
  } else if (notice || (!waiting && anyLine)) {
    n->attention();
  }
}

bool window::send(std::string_view text) {
  const std::string clean = Clean(text);
  if (clean.empty() || !opts_.OnSend) return false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
  }
  if (!opts_.OnSend(clean)) return false;
  reporter_->off();
  return true;
}

void window::personTyping(bool on) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
  }
  if (opts_.OnTyping) opts_.OnTyping(on);
}

void window::inputChanged(bool on) { reporter_->changed(on); }

openers defaultOpeners() { return openers{base::RealClock(), openNative, startWeb}; }

base::Result<std::shared_ptr<Window>> openWith(Options opts, const openers& with) {
  std::vector<std::string> host = opts.Host;
  std::shared_ptr<window> w = window::make(std::move(opts), afterOn(with.clock), with.clock, with.native);
  if (with.web && with.web(w, host)) return std::shared_ptr<Window>(w);
  if (!with.native) return base::Fail(base::NewError("no chat surface"));
  base::Result<std::shared_ptr<surface>> n = with.native(w);
  if (!n) return base::Fail(n.error());
  // Live at once, but nothing is rendered or shown: it starts hidden with the first view.
  w->install(*n);
  return std::shared_ptr<Window>(w);
}

base::Result<std::shared_ptr<Window>> Open(Options opts) { return openWith(std::move(opts), defaultOpeners()); }

}  // namespace fernlight::chatwin
