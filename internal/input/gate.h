// The input lease and the controller that lets only its holder's events through
// to the injector.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/input/event.h"

namespace fernlight::input {

// Turns an event into real input on this computer.
class Injector {
 public:
  virtual ~Injector() = default;
  virtual base::Error Inject(const Event& e) = 0;
};

// The input lease, as the gateway last granted it. Thread-safe: the lease is
// written from the session's thread while viewers' tasks ask it.
class Gate {
 public:
  // now reads the wall clock the lease's end is compared with.
  explicit Gate(std::function<base::SysTime()> now);

  // A non-empty holder holds the lease until then; an empty one clears it.
  void Confirm(const std::string& holder, base::SysTime until);
  // The holder (empty for none) and the lease's end (the zero time for none).
  std::pair<std::string, base::SysTime> Holder();
  // No error when participant holds a lease that has not run out.
  base::Error Allows(const std::string& participant);

 private:
  std::mutex mu_;
  std::string holder_;
  base::SysTime until_{};
  std::function<base::SysTime()> now_;
};

// A gate on the system clock.
std::shared_ptr<Gate> NewGate();

// Joins the lease with the injector, which may be absent. It keeps what the
// holder's events have pressed on this computer (keys by scan code, mouse
// buttons) and lifts all of it once that holder may no longer inject, so that
// nothing stays held down for the person when control ends.
class Controller {
 public:
  Controller(std::shared_ptr<Gate> gate, std::shared_ptr<Injector> injector)
      : gate_(std::move(gate)), injector_(std::move(injector)) {}

  // Injects the event when participant holds the lease.
  base::Error Apply(const std::string& participant, const Event& e);

  // Releases what is held when its presser no longer holds an unexpired lease
  // (it ran out, moved to another participant or was cleared).
  void ReleaseUnlessAllowed();
  // Releases what is held when participant pressed it (its connection went).
  void ReleaseFor(std::string_view participant);
  // Releases everything held.
  void ReleaseAll();

  // The keys (KeyboardEvent.code names) and buttons held now; for tests.
  std::pair<std::vector<std::string>, std::vector<std::int64_t>> Held();

 private:
  struct held {
    std::string by;  // the participant whose events pressed them
    std::set<std::string, std::less<>> keys;
    std::set<std::int64_t> buttons;
    std::int64_t x = 0, y = 0;     // where its last mouse event was
    std::uint64_t generation = 0;  // grows with every release
  };
  // With mu_ held: the events that lift everything held, which is forgotten.
  std::vector<Event> takeLocked();
  void inject(const std::vector<Event>& releases);

  std::shared_ptr<Gate> gate_;
  std::shared_ptr<Injector> injector_;
  std::mutex mu_;  // guards held_; taken before the gate's own lock
  held held_;
};

// "this session is view only": the session allows no input, so it has no
// controller.
extern const base::Error ErrViewOnly;

// Applies the event through the session's controller; ctl is null when the
// session is view only, and then every event is refused, the lease holder's too.
base::Error ApplyInput(Controller* ctl, const std::string& participant, const Event& e);

}  // namespace fernlight::input
