#include "internal/webrtc/peer/event_queue.h"

#include <exception>
#include <utility>

namespace fernlight::webrtc {

void EventQueue::start() {
  thread_ = base::Thread(
      "webrtc events", [self = shared_from_this()] { self->loop(); }, log_);
}

void EventQueue::post(std::function<void()> f) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  queue_.push_back(std::move(f));
  cv_.notify_one();
}

void EventQueue::finish() {
  const bool self = id_.load() == std::this_thread::get_id();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (self) dropped.swap(queue_);
    cv_.notify_one();
  }
  dropped.clear();  // outside the lock: a handler may hold the last reference to its owner
  if (self) return;
  std::lock_guard join(joinMu_);
  thread_.Join();
}

void EventQueue::loop() {
  id_ = std::this_thread::get_id();
  for (;;) {
    std::function<void()> f;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      f = std::move(queue_.front());
      queue_.pop_front();
    }
    // A handler that throws is the owner's fault, not the connection's: it is
    // logged and the handlers after it still run.
    try {
      f();
    } catch (const std::exception& e) {
      log_.Error("a connection handler failed", {{"error", e.what()}});
    } catch (...) {
      log_.Error("a connection handler failed", {{"error", "unknown exception"}});
    }
  }
}

void Ticker::arm() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  id_ = clock_->Schedule(period_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->fire();
  });
}

void Ticker::stop() {
  base::TimerID id;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    id = std::exchange(id_, 0);
  }
  if (id) clock_->Cancel(id);
}

void Ticker::fire() {
  if (auto q = events_.lock()) q->post([self = shared_from_this()] { self->run(); });
}

void Ticker::run() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
  }
  try {
    f_();
  } catch (...) {
    stop();
    throw;
  }
  arm();
}

}  // namespace fernlight::webrtc
