#include "internal/base/thread.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

namespace fernlight::base {
namespace {

std::atomic<int> running{0};
std::atomic<int> unjoined{0};

void joinOwned(std::thread& t) {
  t.join();
  unjoined.fetch_sub(1);
}

// Threads whose owner went on the thread itself: they are on their way out and
// are joined by the next Thread started or at exit, so none is left unowned.
struct orphanage {
  std::mutex mu;
  std::vector<std::thread> threads;

  void adopt(std::thread t) {
    std::lock_guard lock(mu);
    threads.push_back(std::move(t));
  }
  void joinEnded() {
    std::vector<std::thread> ready;
    {
      std::lock_guard lock(mu);
      for (auto it = threads.begin(); it != threads.end();) {
        if (it->get_id() == std::this_thread::get_id()) {
          ++it;
        } else {
          ready.push_back(std::move(*it));
          it = threads.erase(it);
        }
      }
    }
    for (std::thread& t : ready) joinOwned(t);
  }
  ~orphanage() { joinEnded(); }
};

orphanage& orphans() {
  static orphanage o;
  return o;
}

}  // namespace

Thread::Thread(std::string name, std::function<void()> body, Logger log) {
  orphans().joinEnded();
  // Counted before it starts, since its body may end before the constructor
  // returns; a thread the system could not start is taken off again.
  running.fetch_add(1);
  unjoined.fetch_add(1);
  try {
    thread_ = std::thread([name = std::move(name), body = std::move(body), log = std::move(log)] {
      try {
        body();
      } catch (const std::exception& e) {
        log.Error("thread ended by an exception", {{"thread", name}, {"error", e.what()}});
      } catch (...) {
        log.Error("thread ended by an exception", {{"thread", name}, {"error", "unknown exception"}});
      }
      running.fetch_sub(1);
    });
  } catch (...) {
    running.fetch_sub(1);
    unjoined.fetch_sub(1);
    throw;
  }
}

Thread::~Thread() {
  Join();
  // Only a thread that ended its own owner gets here unjoined; it is on its
  // way out and nothing of the owner is touched by it any more.
  if (thread_.joinable()) orphans().adopt(std::move(thread_));
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    Join();
    if (thread_.joinable()) orphans().adopt(std::move(thread_));
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void Thread::Join() {
  if (thread_.joinable() && !IsCurrent()) joinOwned(thread_);
}

int RunningThreads() { return running.load(); }
int UnjoinedThreads() { return unjoined.load(); }

}  // namespace fernlight::base
