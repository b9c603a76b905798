// Cancellation for waits: a Context ends when it is cancelled (with a cause),
// when its deadline passes on its clock, or when its parent ends. Every
// blocking wait takes one, so a console interrupt or the end of a session
// stops everything below it.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/select.h"

namespace fernlight::base {

// Err of a context that was cancelled.
inline const Error ErrCanceled = NewError("context canceled");
// Err of a context whose deadline passed (its own or a parent's).
inline const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

namespace detail {
struct contextState;
}
class CancelFunc;

// A cheap, copyable handle; copies see the same state. Thread-safe.
class Context {
 public:
  // A context that never ends, on the real clock.
  Context();
  // A context that never ends, whose deadlines and timers use clock (the real
  // clock when empty). Tests root everything in Background(fakeClock).
  static Context Background(std::shared_ptr<Clock> clock);

  // No error while running; then ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  // Why it ended: the cause given to the cancel function (ErrCanceled when it
  // gave none), ErrDeadlineExceeded for a deadline; no error while running.
  Error Cause() const;
  // Set once the context has ended.
  const Latch& Done() const;
  // The earliest deadline of this context and its parents, if any.
  std::optional<MonoTime> Deadline() const;
  // The clock of the tree this context belongs to.
  const std::shared_ptr<Clock>& GetClock() const;

 private:
  explicit Context(std::shared_ptr<detail::contextState> s) : s_(std::move(s)) {}
  friend class CancelFunc;
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, MonoTime);
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);

  std::shared_ptr<detail::contextState> s_;
};

// Ends its context and every context derived from it. Copyable; safe from any
// thread and more than once (the first call's cause counts). Dropping it
// without calling it is fine: the context then ends only with its parent or
// deadline.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()(Error cause = {}) const;

 private:
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, MonoTime);
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  explicit CancelFunc(std::shared_ptr<detail::contextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::contextState> s_;
};

// A child that ends with its parent or when cancel is called.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at deadline (monotonic time of the parent's clock).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline);
// A child that also ends d from now on the parent's clock.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);

// Completes once ctx has ended.
SelectCase DoneCase(const Context& ctx);

// Waits d on ctx's clock. No error when the time passed; ctx.Err() when the
// context ended first.
Error SleepFor(const Context& ctx, Duration d);

}  // namespace fernlight::base
