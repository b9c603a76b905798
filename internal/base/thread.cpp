#include "internal/base/thread.h"

#include <atomic>
#include <exception>
#include <utility>

#include "internal/base/reaper.h"

namespace fernlight::base {
namespace {

std::atomic<int> running{0};
std::atomic<int> unjoined{0};

void joinOwned(std::thread& t) {
  t.join();
  unjoined.fetch_sub(1);
}

}  // namespace

Thread::Thread(std::string name, std::function<void()> body, Logger log) {
  // Threads handed over earlier that have ended are joined here, so they do not
  // pile up.
  ProcessReaper().Collect(true);
  ended_ = std::make_shared<std::atomic<bool>>(false);
  // Counted before it starts, since its body may end before the constructor
  // returns; a thread the system could not start is taken off again.
  running.fetch_add(1);
  unjoined.fetch_add(1);
  try {
    thread_ =
        std::thread([name = std::move(name), body = std::move(body), log = std::move(log), ended = ended_]() mutable {
          try {
            body();
          } catch (const std::exception& e) {
            log.Error("thread ended by an exception", {{"thread", name}, {"error", e.what()}});
          } catch (...) {
            log.Error("thread ended by an exception", {{"thread", name}, {"error", "unknown exception"}});
          }
          // What the body held goes before the thread counts as ended: it may be
          // the last hold on an owner that ends here.
          body = nullptr;
          ended->store(true);
          running.fetch_sub(1);
          detail::NoteReaperChange();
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
  if (thread_.joinable()) ProcessReaper().AdoptLeaving(std::move(*this));
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    Join();
    if (thread_.joinable()) ProcessReaper().AdoptLeaving(Thread(std::move(*this)));
    thread_ = std::move(other.thread_);
    ended_ = std::move(other.ended_);
  }
  return *this;
}

void Thread::Join() {
  if (thread_.joinable() && !IsCurrent()) joinOwned(thread_);
}

int RunningThreads() { return running.load(); }
int UnjoinedThreads() { return unjoined.load(); }

}  // namespace fernlight::base
