// Lock order: a Controller's mu_ before its Gate's (the controller asks the
// gate while it holds its own); neither is held while the injector runs.
#include "internal/input/gate.h"

#include "internal/input/inject.h"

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

namespace {

// A key pressed by its scan code stays down until released; a typed character
// is pressed and released at once.
const std::string* pressedKey(const Event& e) {
  if (e.Kind != kKey || (e.Text && !e.Char.empty()) || !LookupScanCode(e.Code)) return nullptr;
  return &e.Code;
}

bool isMouse(const Event& e) { return e.Kind == kMouseMove || e.Kind == kMouseButton || e.Kind == kWheel; }

// The buttons that injection knows, 0 to 4.
bool heldButton(const Event& e) { return e.Kind == kMouseButton && e.Button >= 0 && e.Button <= 4; }

}  // namespace

base::Error Controller::Apply(const std::string& participant, const Event& e) {
  std::vector<Event> stale;
  std::uint64_t generation = 0;
  base::Error refused;
  {
    std::lock_guard lock(mu_);
    refused = gate_->Allows(participant);
    if (refused) {
      // Whoever pressed what is held may have lost the lease by now as well.
      if (!held_.by.empty() && gate_->Allows(held_.by)) stale = takeLocked();
    } else {
      if (held_.by != participant) {
        stale = takeLocked();
        held_.by = participant;
      }
      generation = held_.generation;
    }
  }
  inject(stale);
  if (refused) return refused;
  if (!KnownKind(e.Kind)) return ErrUnknownEvent;
  if (!injector_) return ErrNoInjector;
  if (auto err = injector_->Inject(e)) return err;
  Event undo;
  {
    std::lock_guard lock(mu_);
    if (held_.generation != generation) {
      // Released while this event was being injected: a press made meanwhile
      // is lifted here, since the release did not know of it.
      if (const std::string* code = pressedKey(e); code && e.Down) {
        undo = Event{.Kind = std::string(kKey), .Code = *code};
      } else if (heldButton(e) && e.Down) {
        undo = Event{.Kind = std::string(kMouseButton), .X = e.X, .Y = e.Y, .Button = e.Button};
      }
    } else {
      if (isMouse(e)) {
        held_.x = e.X;
        held_.y = e.Y;
      }
      if (const std::string* code = pressedKey(e)) {
        if (e.Down) {
          held_.keys.insert(*code);
        } else {
          held_.keys.erase(*code);
        }
      } else if (heldButton(e)) {
        if (e.Down) {
          held_.buttons.insert(e.Button);
        } else {
          held_.buttons.erase(e.Button);
        }
      }
    }
  }
  if (!undo.Kind.empty()) inject({undo});
  return {};
}

std::vector<Event> Controller::takeLocked() {
  std::vector<Event> out;
  for (const std::string& code : held_.keys) out.push_back(Event{.Kind = std::string(kKey), .Code = code});
  for (std::int64_t b : held_.buttons) {
    out.push_back(Event{.Kind = std::string(kMouseButton), .X = held_.x, .Y = held_.y, .Button = b});
  }
  held_ = held{.generation = held_.generation + 1};
  return out;
}

void Controller::inject(const std::vector<Event>& releases) {
  if (!injector_) return;
  // A release that fails has nothing left to try: the next press by anyone
  // starts from what the system holds.
  for (const Event& e : releases) (void)injector_->Inject(e);
}

void Controller::ReleaseUnlessAllowed() {
  std::vector<Event> releases;
  {
    std::lock_guard lock(mu_);
    if (held_.by.empty() || !gate_->Allows(held_.by)) return;
    releases = takeLocked();
  }
  inject(releases);
}

void Controller::ReleaseFor(std::string_view participant) {
  std::vector<Event> releases;
  {
    std::lock_guard lock(mu_);
    if (held_.by.empty() || held_.by != participant) return;
    releases = takeLocked();
  }
  inject(releases);
}

void Controller::ReleaseAll() {
  std::vector<Event> releases;
  {
    std::lock_guard lock(mu_);
    releases = takeLocked();
  }
  inject(releases);
}

std::pair<std::vector<std::string>, std::vector<std::int64_t>> Controller::Held() {
  std::lock_guard lock(mu_);
  return {{held_.keys.begin(), held_.keys.end()}, {held_.buttons.begin(), held_.buttons.end()}};
}

base::Error ApplyInput(Controller* ctl, const std::string& participant, const Event& e) {
  if (!ctl) return ErrViewOnly;
  return ctl->Apply(participant, e);
}

}  // namespace fernlight::input
