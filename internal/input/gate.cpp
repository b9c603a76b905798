#include "internal/input/gate.h"

namespace fernlight::input {

const base::Error ErrViewOnly = base::NewError("this session is view only");

Gate::Gate(std::function<base::SysTime()> now) : now_(std::move(now)) {}

void Gate::Confirm(const std::string& holder, base::SysTime until) {
  std::lock_guard lock(mu_);
  holder_ = holder;
  until_ = holder.empty() ? base::SysTime{} : until;
}

std::pair<std::string, base::SysTime> Gate::Holder() {
  std::lock_guard lock(mu_);
  return {holder_, until_};
}

base::Error Gate::Allows(const std::string& participant) {
  std::lock_guard lock(mu_);
  if (holder_.empty() || participant.empty()) return ErrNoLease;
  if (participant != holder_) return ErrNotHolder;
  if (now_() < until_) return {};
  return ErrLeaseExpired;
}

std::shared_ptr<Gate> NewGate() {
  return std::make_shared<Gate>([clock = base::RealClock()] { return clock->Now().utc; });
}

base::Error Controller::Apply(const std::string& participant, const Event& e) {
  if (auto err = gate_->Allows(participant)) return err;
  if (!KnownKind(e.Kind)) return ErrUnknownEvent;
  if (!injector_) return ErrNoInjector;
  return injector_->Inject(e);
}

base::Error ApplyInput(Controller* ctl, const std::string& participant, const Event& e) {
  if (!ctl) return ErrViewOnly;
  return ctl->Apply(participant, e);
}

}  // namespace fernlight::input
