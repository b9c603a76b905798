#include "internal/base/context.h"

#include <mutex>
#include <unordered_map>
#include <vector>

namespace fernlight::base {

namespace detail {

struct contextState : std::enable_shared_from_this<contextState> {
  contextState(std::shared_ptr<contextState> p, std::shared_ptr<Clock> c, std::optional<MonoTime> d)
      : parent(std::move(p)), clock(std::move(c)), deadline(d) {}

  ~contextState() {
    // Nobody can wait on this context any more: drop its timer and its place
    // in the parent's list.
    if (timer != 0) clock->Cancel(timer);
    if (parent) parent->removeChild(this);
  }

  void removeChild(const contextState* child) {
    std::lock_guard lock(mu);
    children.erase(child);
  }

  // Ends this context and, outside the lock, its children.
  void cancel(const Error& err, const Error& why) {
    std::vector<std::shared_ptr<contextState>> kids;
    TimerID t = 0;
    Error c;
    {
      std::lock_guard lock(mu);
      if (this->err) return;
      this->err = err;
      cause = why ? why : err;
      c = cause;
      for (auto& [_, weak] : children) {
        if (auto k = weak.lock()) kids.push_back(std::move(k));
      }
      children.clear();
      t = std::exchange(timer, 0);
    }
    if (t != 0) clock->Cancel(t);
    done.Set();
    for (auto& k : kids) k->cancel(err, c);
  }

  const std::shared_ptr<contextState> parent;  // keeps the chain of clocks and deadlines alive
  const std::shared_ptr<Clock> clock;
  const std::optional<MonoTime> deadline;
  bool canEnd = true;  // false for a root, which never ends and keeps no children
  Latch done;

  std::mutex mu;
  Error err, cause;
  std::unordered_map<const contextState*, std::weak_ptr<contextState>> children;
  TimerID timer = 0;
};

}  // namespace detail

using detail::contextState;

Context::Context() : Context(Background(nullptr)) {}

Context Context::Background(std::shared_ptr<Clock> clock) {
  auto s = std::make_shared<contextState>(nullptr, clock ? std::move(clock) : RealClock(), std::nullopt);
  s->canEnd = false;
  return Context(std::move(s));
}

Error Context::Err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

Error Context::Cause() const {
  std::lock_guard lock(s_->mu);
  return s_->cause;
}

const Latch& Context::Done() const { return s_->done; }

std::optional<MonoTime> Context::Deadline() const { return s_->deadline; }

const std::shared_ptr<Clock>& Context::GetClock() const { return s_->clock; }

void CancelFunc::operator()(Error cause) const {
  if (s_) s_->cancel(ErrCanceled, cause);
}

namespace {

// Links child under parent, or ends it at once when the parent has ended.
void attach(const std::shared_ptr<contextState>& parent, const std::shared_ptr<contextState>& child) {
  if (!parent->canEnd) return;
  Error err, cause;
  {
    std::lock_guard lock(parent->mu);
    if (!parent->err) {
      parent->children.emplace(child.get(), child);
      return;
    }
    err = parent->err;
    cause = parent->cause;
  }
  child->cancel(err, cause);
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = std::make_shared<contextState>(parent.s_, parent.s_->clock, parent.s_->deadline);
  attach(parent.s_, child);
  return {Context(child), CancelFunc(child)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline) {
  // A parent that ends sooner already bounds the child.
  if (parent.s_->deadline && *parent.s_->deadline <= deadline) return WithCancel(parent);
  auto child = std::make_shared<contextState>(parent.s_, parent.s_->clock, deadline);
  attach(parent.s_, child);
  if (deadline <= child->clock->Monotonic()) {
    child->cancel(ErrDeadlineExceeded, {});
  } else {
    std::weak_ptr<contextState> weak = child;
    // At the deadline itself, which Deadline reports, however late this is.
    const TimerID id = child->clock->ScheduleAt(deadline, [weak] {
      if (auto s = weak.lock()) s->cancel(ErrDeadlineExceeded, {});
    });
    bool ended;
    {
      std::lock_guard lock(child->mu);
      ended = static_cast<bool>(child->err);
      if (!ended) child->timer = id;
    }
    if (ended) child->clock->Cancel(id);
  }
  return {Context(child), CancelFunc(child)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, parent.GetClock()->Monotonic() + d);
}

SelectCase DoneCase(const Context& ctx) { return LatchCase(ctx.Done()); }

Error SleepFor(const Context& ctx, Duration d) {
  Timer t(ctx.GetClock(), d);
  if (Select({TimerCase(t), DoneCase(ctx)}) == 1) return ctx.Err();
  return {};
}

}  // namespace fernlight::base
