#include "internal/base/thread.h"

#include <atomic>
#include <exception>
#include <utility>

namespace fernlight::base {
namespace {

std::atomic<int> running{0};

}  // namespace

Thread::Thread(std::string name, std::function<void()> body, Logger log) {
  running.fetch_add(1);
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
}

Thread::~Thread() {
  Join();
  // Only a thread that ended its own owner gets here unjoined; it is on its
  // way out and nothing of the owner is touched by it any more.
  if (thread_.joinable()) thread_.detach();
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    Join();
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void Thread::Join() {
  if (thread_.joinable() && !IsCurrent()) thread_.join();
}

int RunningThreads() { return running.load(); }

}  // namespace fernlight::base
