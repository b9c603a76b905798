// What a media uses to keep the promise of Media::Close: callbacks into the
// driver run through the gate, and once it is closed none runs or starts.
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

namespace fernlight::app {

// Thread-safe. No lock is held while a call runs.
class callbackGate {
 public:
  callbackGate() = default;
  callbackGate(const callbackGate&) = delete;
  callbackGate& operator=(const callbackGate&) = delete;

  // Runs f unless the gate is closed; false when it did not run.
  template <class F>
  bool Run(F&& f) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      ++running_;
    }
    struct leaving {
      callbackGate& g;
      ~leaving() { g.leave(); }
    } l{*this};
    std::forward<F>(f)();
    return true;
  }

  // From its return on, nothing runs through the gate: it waits for the calls
  // under way. Must not be called from inside Run, which it would wait for.
  void Close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    idle_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  void leave() {
    std::lock_guard lock(mu_);
    if (--running_ == 0) idle_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
  bool closed_ = false;
};

}  // namespace fernlight::app
