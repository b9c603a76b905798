// The input lease and the controller that lets only its holder's events through
// to the injector.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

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

// Joins the lease with the injector, which may be absent.
class Controller {
 public:
  Controller(std::shared_ptr<Gate> gate, std::shared_ptr<Injector> injector)
      : gate_(std::move(gate)), injector_(std::move(injector)) {}

  // Injects the event when participant holds the lease.
  base::Error Apply(const std::string& participant, const Event& e);

 private:
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<Injector> injector_;
};

// "this session is view only": the session allows no input, so it has no
// controller.
extern const base::Error ErrViewOnly;

// Applies the event through the session's controller; ctl is null when the
// session is view only, and then every event is refused, the lease holder's too.
base::Error ApplyInput(Controller* ctl, const std::string& participant, const Event& e);

}  // namespace fernlight::input
