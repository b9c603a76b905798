// The peer connection's event thread and its ticks: handlers run one at a time
// on a thread of their own, and a tick is a handler posted there every period.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/base/thread.h"

namespace fernlight::webrtc {

// Runs handlers one at a time on a thread of its own.
//
// Ownership. The connection holds the queue, the queue owns its thread, and the
// thread holds a shared reference to the queue but none to the connection: what
// a handler needs travels inside the handler. So a handler may end the
// connection, and even drop its last owner: the queue outlives the connection,
// and the thread ends after that handler, dropping the last reference to the
// queue on its way out. Any other thread that ends the queue joins the thread.
class EventQueue : public std::enable_shared_from_this<EventQueue> {
 public:
  explicit EventQueue(base::Logger log) : log_(std::move(log)) {}

  void start();
  void post(std::function<void()> f);
  // Runs what is queued, then ends; returns once the thread has (every caller,
  // not only the first). From a handler of its own the queue is dropped instead,
  // since what waits there may belong to an owner that is going away, and the
  // thread ends after that handler returns.
  void finish();

 private:
  void loop();

  base::Logger log_;
  std::atomic<std::thread::id> id_{};  // the thread's, once it runs
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::mutex joinMu_;  // one joiner at a time
  base::Thread thread_;
};

// A handler run every period on the event queue. The clock's timer only posts
// it there, so no tick runs on the clock's thread and no thread waits for the
// period. Holds the queue weakly: a tick that fires after the connection ended
// finds nothing to post to.
class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  Ticker(std::shared_ptr<base::Clock> clock, base::Duration period, std::function<void()> f,
         std::weak_ptr<EventQueue> events)
      : clock_(std::move(clock)), period_(period), f_(std::move(f)), events_(std::move(events)) {}

  void arm();
  void stop();

 private:
  void fire();
  // On the event thread. The handler may close the connection, which stops
  // the ticks; one that throws stops them too (the queue logs what it threw).
  void run();

  const std::shared_ptr<base::Clock> clock_;
  const base::Duration period_;
  const std::function<void()> f_;
  const std::weak_ptr<EventQueue> events_;
  std::mutex mu_;
  bool stopped_ = false;
  base::TimerID id_ = 0;
};

}  // namespace fernlight::webrtc
