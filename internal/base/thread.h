// A thread with an owner: the owner joins it, and nothing that escapes its body
// reaches std::terminate. Every thread the program starts is one of these, so a
// shutdown leaves none behind: one whose owner goes on the thread itself is
// handed to the process's reaper (reaper.h).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/log.h"

namespace fernlight::base {

class Thread {
 public:
  Thread() = default;
  // Starts body at once. An exception that escapes it is logged as Error
  // "thread ended by an exception" (thread, error) and the thread ends; the
  // owner's join still returns. A thread the system cannot start throws
  // std::system_error, as std::thread does, and is not counted.
  Thread(std::string name, std::function<void()> body, Logger log = {});
  ~Thread();  // joins

  Thread(Thread&& other) noexcept = default;
  // Joins the thread this one held before taking other's.
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Waits for the body to end. Idempotent; a no-op on the thread itself, whose
  // owner then joins it later (a thread cannot wait for its own end).
  void Join();
  bool Joinable() const { return thread_.joinable(); }
  // Whether its body has returned (and what it held has gone); it may still
  // be owed its join.
  bool Ended() const { return ended_ && ended_->load(); }
  // Whether the caller is this thread.
  bool IsCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }

 private:
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> ended_;
};

// How many Threads are running in this process (started and not yet returned
// from their body); for shutdown checks.
int RunningThreads();
// How many Threads have been started and not yet joined: those running and
// those ended whose join is still owed (a thread that ended its own owner
// counts until it is joined); for shutdown checks.
int UnjoinedThreads();

}  // namespace fernlight::base
