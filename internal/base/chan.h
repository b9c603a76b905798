// A bounded queue between threads, in the manner of a buffered channel: a
// reader thread fills it, the owner's wait loop takes from it (see Select), and
// closing it tells the reader's end to the consumer.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/select.h"

namespace fernlight::base {

// Send's error on a closed queue.
inline const Error ErrChanClosed = NewError("send on a closed queue");

enum class RecvState {
  kValue,   // a value was taken
  kEmpty,   // nothing waiting; the queue is open
  kClosed,  // closed and every value taken
};

// Thread-safe, for any number of senders and receivers. T needs only to be
// movable. Not movable itself, since waits refer to it. Whoever has seen the
// queue closed, or taken what they waited for, may destroy it at once.
template <class T>
class Chan {
 public:
  // Holds up to capacity values; a capacity of 0 counts as 1.
  explicit Chan(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Queues v unless the queue is full or closed; never blocks. False means v
  // was dropped.
  bool TrySend(T v) { return trySend(v); }

  // Queues v, waiting while the queue is full. ctx.Err() when the context has
  // ended (also when there would be room), ErrChanClosed when closed.
  Error Send(const Context& ctx, T v) {
    if (Error err = ctx.Err()) return err;
    Error closed;
    SelectCase sendCase(&waiters_, [&] {
      auto lock = waiters_.Lock();
      if (closed_) {
        closed = ErrChanClosed;
        return true;
      }
      if (buf_.size() >= cap_) return false;
      buf_.push_back(std::move(v));
      waiters_.WakeAll(lock);
      return true;
    });
    if (Select({sendCase, DoneCase(ctx)}) == 1) return ctx.Err();
    return closed;
  }

  // Takes the oldest value into out without blocking.
  RecvState TryRecv(std::optional<T>& out) {
    auto lock = waiters_.Lock();
    if (buf_.empty()) return closed_ ? RecvState::kClosed : RecvState::kEmpty;
    out.emplace(std::move(buf_.front()));
    buf_.pop_front();
    waiters_.WakeAll(lock);  // a sender may wait for room
    return RecvState::kValue;
  }

  // Waits for a value. An empty optional when the queue is closed and drained;
  // ctx.Err() when the context has ended (also when a value is waiting).
  Result<std::optional<T>> Recv(const Context& ctx) {
    if (Error err = ctx.Err()) return Fail(err);
    std::optional<T> out;
    if (Select({recvCase(out), DoneCase(ctx)}) == 1) return Fail(ctx.Err());
    return out;
  }

  // No more sends; values already queued can still be received. Idempotent.
  void Close() {
    auto lock = waiters_.Lock();
    if (closed_) return;
    closed_ = true;
    waiters_.WakeAll(lock);
  }

  bool Closed() const {
    auto lock = waiters_.Lock();
    return closed_;
  }
  std::size_t Len() const {
    auto lock = waiters_.Lock();
    return buf_.size();
  }
  std::size_t Cap() const { return cap_; }

  // For RecvCase: completes with a value in out, or with out empty once the
  // queue is closed and drained.
  SelectCase recvCase(std::optional<T>& out) {
    return SelectCase(&waiters_, [this, &out] {
      out.reset();
      return TryRecv(out) != RecvState::kEmpty;
    });
  }

 private:
  bool trySend(T& v) {
    auto lock = waiters_.Lock();
    if (closed_ || buf_.size() >= cap_) return false;
    buf_.push_back(std::move(v));
    waiters_.WakeAll(lock);
    return true;
  }

  // The state and its wake-ups share the wait list's lock, so a receiver that
  // has taken the last value (or seen the close) may destroy the queue at once.
  const std::size_t cap_;
  detail::WaitList waiters_;  // receivers waiting for values, senders for room
  std::deque<T> buf_;
  bool closed_ = false;
};

// A Select case that receives from ch: out holds the value, or is empty when
// the queue was closed and drained (a closed queue is always ready).
template <class T>
SelectCase RecvCase(Chan<T>& ch, std::optional<T>& out) {
  return ch.recvCase(out);
}

}  // namespace fernlight::base
