#include "internal/base/reaper.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <utility>

namespace fernlight::base {
namespace {

// One wait for every reaper: what they wait for (a thread's end, a token's,
// a deadline) is counted here, so a join that looked at its threads sleeps
// only if nothing changed since it began to look.
struct changes {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t gen = 0;
};

changes& allChanges() {
  // Never destroyed: threads end after static objects go.
  static changes* const c = new changes;
  return *c;
}

std::uint64_t generation() {
  changes& c = allChanges();
  std::lock_guard lock(c.mu);
  return c.gen;
}

}  // namespace

void detail::NoteReaperChange() {
  changes& c = allChanges();
  {
    std::lock_guard lock(c.mu);
    ++c.gen;
  }
  c.cv.notify_all();
}

Reaper::Reaper(std::shared_ptr<Clock> clock) : clock_(clock ? std::move(clock) : RealClock()) {}

Reaper::~Reaper() { Join(); }

Reaper::Token::Token(Token&& other) noexcept : r_(std::exchange(other.r_, nullptr)), kind_(std::move(other.kind_)) {}

Reaper::Token& Reaper::Token::operator=(Token&& other) noexcept {
  if (this != &other) {
    release();
    r_ = std::exchange(other.r_, nullptr);
    kind_ = std::move(other.kind_);
  }
  return *this;
}

Reaper::Token::~Token() { release(); }

void Reaper::Token::release() {
  if (!r_) return;
  {
    std::lock_guard lock(r_->mu_);
    if (auto it = r_->live_.find(kind_); it != r_->live_.end() && --it->second == 0) r_->live_.erase(it);
  }
  r_ = nullptr;
  detail::NoteReaperChange();
}

Reaper::Token Reaper::Live(std::string kind) {
  std::lock_guard lock(mu_);
  ++live_[kind];
  return Token(this, std::move(kind));
}

void Reaper::Adopt(Thread t, std::string kind) {
  Collect(true);
  if (!t.Joinable()) return;
  auto thread = std::make_shared<Thread>(std::move(t));
  auto h = std::make_shared<held>();
  h->kind = std::move(kind);
  h->thread = true;
  h->ready = [thread] { return thread->Ended() && !thread->IsCurrent(); };
  h->finish = [thread] { thread->Join(); };
  {
    std::lock_guard lock(mu_);
    held_.push_back(std::move(h));
  }
  detail::NoteReaperChange();
}

void Reaper::AdoptLeaving(Thread t) {
  Collect(true);
  if (!t.Joinable()) return;
  auto thread = std::make_shared<Thread>(std::move(t));
  auto h = std::make_shared<held>();
  h->thread = true;
  h->ready = [thread] { return !thread->IsCurrent(); };
  h->finish = [thread] { thread->Join(); };
  {
    std::lock_guard lock(mu_);
    held_.push_back(std::move(h));
  }
  detail::NoteReaperChange();
}

void Reaper::End(Thread t, std::string kind) {
  if (t.IsCurrent()) {
    Adopt(std::move(t), std::move(kind));
  } else {
    t.Join();
  }
}

void Reaper::AdoptEnd(std::string kind, std::function<bool()> ready, std::function<void()> finish) {
  auto h = std::make_shared<held>();
  h->kind = std::move(kind);
  h->ready = std::move(ready);
  h->finish = std::move(finish);
  {
    std::lock_guard lock(mu_);
    held_.push_back(std::move(h));
  }
  detail::NoteReaperChange();
}

void Reaper::Poke() { detail::NoteReaperChange(); }

void Reaper::Collect(bool threadsOnly) {
  std::vector<std::shared_ptr<held>> all;
  {
    std::lock_guard lock(mu_);
    if (held_.empty()) return;
    for (const auto& h : held_) {
      if (h->thread || !threadsOnly) all.push_back(h);
    }
  }
  // Asked without the lock: an end's readiness is read under its owner's lock,
  // which comes before this one.
  std::vector<held*> ready;
  for (const auto& h : all) {
    if (h->ready()) ready.push_back(h.get());
  }
  std::vector<std::shared_ptr<held>> taken;
  {
    std::lock_guard lock(mu_);
    for (held* r : ready) {
      auto it = std::find_if(held_.begin(), held_.end(), [r](const auto& h) { return h.get() == r; });
      // Another caller may have taken it meanwhile.
      if (it == held_.end()) continue;
      taken.push_back(std::move(*it));
      held_.erase(it);
    }
  }
  all.clear();
  if (taken.empty()) return;
  // Each is at its end: the joins are short.
  for (auto& h : taken) h->finish();
  taken.clear();
  detail::NoteReaperChange();
}

bool Reaper::doneLocked(std::string_view kind) const {
  if (kind.empty()) return live_.empty() && held_.empty();
  if (live_.find(kind) != live_.end()) return false;
  for (const auto& h : held_) {
    if (h->kind == kind) return false;
  }
  return true;
}

bool Reaper::JoinUntil(MonoTime deadline, std::string_view kind) {
  {
    // Nothing to wait for: no timer either.
    std::lock_guard lock(mu_);
    if (doneLocked(kind)) return true;
  }
  // The timer may still be firing after this returned: what it touches is shared.
  auto late = std::make_shared<std::atomic<bool>>(false);
  const bool bounded = deadline != MonoTime::max();
  TimerID timer = 0;
  if (bounded) {
    timer = clock_->Schedule(deadline - clock_->Monotonic(), [late] {
      late->store(true);
      detail::NoteReaperChange();
    });
  }
  bool done = false;
  for (;;) {
    // Read before looking, so that what changes while it looks is looked at again.
    const std::uint64_t seen = generation();
    Collect();
    {
      std::lock_guard lock(mu_);
      done = doneLocked(kind);
    }
    if (done || late->load()) break;
    changes& c = allChanges();
    std::unique_lock lock(c.mu);
    c.cv.wait(lock, [&] { return c.gen != seen; });
  }
  if (bounded) clock_->Cancel(timer);
  return done;
}

void Reaper::Join(std::string_view kind) { (void)JoinUntil(MonoTime::max(), kind); }

bool Reaper::JoinAtExit() { return JoinUntil(clock_->Monotonic() + kExitBound); }

std::size_t Reaper::Held(std::string_view kind) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& h : held_) n += kind.empty() || h->kind == kind ? 1 : 0;
  return n;
}

std::size_t Reaper::Living(std::string_view kind) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [k, count] : live_) n += kind.empty() || k == kind ? count : 0;
  return n;
}

Reaper& ProcessReaper() {
  // Made first, the real clock's timers still fire while the reaper is joined
  // at exit.
  auto clock = RealClock();
  static Reaper* const instance = new Reaper(std::move(clock));
  static const struct atExit {
    ~atExit() { (void)instance->JoinAtExit(); }
  } owner;
  return *instance;
}

}  // namespace fernlight::base
