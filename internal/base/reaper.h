// One way to end a worker. A worker's threads hold a small shared state of
// their own (its queue, lock and flags), never the object that owns them, so
// the owner's handle may go anywhere, on one of those threads too: its end
// stops the workers and joins each one that is not the calling thread; a
// thread that cannot be waited for there (the calling one, or one whose
// operation may never end) is handed to a Reaper, which joins it once its body
// has returned. The process has one (ProcessReaper), joined at its end for at
// most kExitBound: what never ends must not keep the process from ending.
//
// The peer connection's event queue is the model: its thread holds the queue,
// never the connection.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/thread.h"

namespace fernlight::base {

// How long the process's end waits for the ends it was promised.
inline constexpr Duration kExitBound = std::chrono::seconds(10);

// Thread-safe. Its lock nests under none of a worker's and is never held while
// a thread is joined.
class Reaper {
 public:
  // Waits for deadlines on clock (the real clock when empty).
  explicit Reaper(std::shared_ptr<Clock> clock = {});
  // Joins what it holds (Join): a reaper of a test's own goes after its workers.
  ~Reaper();
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Something of kind whose end Join waits for (a session, a surface, a
  // media), from Live until the token goes.
  class Token {
   public:
    Token() = default;
    Token(Token&& other) noexcept;
    Token& operator=(Token&& other) noexcept;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token();

   private:
    friend class Reaper;
    Token(Reaper* r, std::string kind) : r_(r), kind_(std::move(kind)) {}
    void release();
    Reaper* r_ = nullptr;
    std::string kind_;
  };
  [[nodiscard]] Token Live(std::string kind);

  // A thread of kind whose owner let go of it where nothing may wait for it:
  // joined once its body has returned, by the next Adopt or Collect (on a thread
  // other than itself), or by Join. The threads held before that have ended are
  // joined first, so what is left behind never grows.
  void Adopt(Thread t, std::string kind = {});
  // A thread whose owner went on the thread itself, which touches nothing of
  // it any more and is on its way out: joined by the next Collect (or Adopt,
  // or start of a Thread) on another thread, without waiting for its end first.
  void AdoptLeaving(Thread t);
  // An owner's end: joins t, unless t is the calling thread, which is then
  // held as Adopt holds it.
  void End(Thread t, std::string kind = {});
  // An end that is not one thread's (an object whose threads must all have
  // returned before it may go): finish runs once ready says so, by the next
  // Collect or by Join, never on a thread of the end's own, and
  // ready is asked without the reaper's lock. Whoever makes ready true calls
  // Poke, so that a Join waiting for it looks again.
  void AdoptEnd(std::string kind, std::function<bool()> ready, std::function<void()> finish);
  void Poke();
  // Joins the threads held whose bodies have returned, and finishes the ends
  // that are ready (threads only: ends are finished where no caller's lock may
  // be held, which a thread's start cannot promise).
  void Collect(bool threadsOnly = false);
  // Waits until no token of kind is live and every thread of kind handed over
  // has been joined (any kind: empty), joining the others that end meanwhile;
  // false when the deadline on the reaper's clock came first. Not on a thread
  // it holds.
  bool JoinUntil(MonoTime deadline, std::string_view kind = {});
  void Join(std::string_view kind = {});
  // The exit policy: JoinUntil kExitBound from now.
  bool JoinAtExit();

  // For tests: threads held and tokens live, of kind (any kind: empty).
  std::size_t Held(std::string_view kind = {}) const;
  std::size_t Living(std::string_view kind = {}) const;

  const std::shared_ptr<Clock>& clock() const { return clock_; }

 private:
  struct held {
    std::string kind;
    bool thread = false;  // a thread's (ready and finish its end and join)
    std::function<bool()> ready;
    std::function<void()> finish;
  };
  bool doneLocked(std::string_view kind) const;

  const std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::size_t, std::less<>> live_;
  std::vector<std::shared_ptr<held>> held_;
};

// The process's reaper, on the real clock: never destroyed (an end may come
// while static objects go); at the process's end it is joined for at most
// kExitBound, and what is still running then is left to the end of the process.
Reaper& ProcessReaper();

namespace detail {
// Something a reaper may be waiting for changed (a thread's body returned).
void NoteReaperChange();
}  // namespace detail

}  // namespace fernlight::base
