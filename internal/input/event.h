// One remote input event from a viewer, its JSON form and the errors a viewer
// is told when input is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/contract/record.h"

namespace fernlight::input {

// The four kinds of event, as "t" carries them.
inline constexpr std::string_view kKey = "key";
inline constexpr std::string_view kWheel = "wheel";
inline constexpr std::string_view kMouseMove = "mouse_move";
inline constexpr std::string_view kMouseButton = "mouse_button";

struct Event {
  std::string Kind;    // "t"
  std::int64_t X = 0;  // desktop pixels; the primary monitor's top-left is 0,0
  std::int64_t Y = 0;
  std::int64_t Button = 0;  // 0 left, 1 middle, 2 right, 3 and 4 the side buttons
  bool Down = false;
  std::int64_t DX = 0;  // wheel movement, 100 a notch
  std::int64_t DY = 0;
  std::string Code;   // KeyboardEvent.code of the physical key
  std::string Char;   // the character the key produces
  bool Text = false;  // type Char instead of pressing the key
  std::int64_t Clicks = 0;

  friend bool operator==(const Event&, const Event&) = default;
};

// Whether kind is one of the four.
bool KnownKind(std::string_view kind);

// An event prints as its kind.
inline const std::string& String(const Event& e) { return e.Kind; }

// The event's JSON object; every key but "t" is left out when zero.
std::string EventJSON(const Event& e);

// Binds the event's keys to e, for a message that carries an event among
// members of its own.
contract::Fields& AddEventFields(contract::Fields& fields, Event* e);

// Reads an event from its JSON object.
base::Result<Event> ParseEvent(std::string_view text);

extern const base::Error ErrNoLease;       // "nobody holds the input lease"
extern const base::Error ErrNotHolder;     // "this viewer does not hold the input lease"
extern const base::Error ErrLeaseExpired;  // "the input lease has run out"
extern const base::Error ErrUnknownEvent;  // "unknown input event"
extern const base::Error ErrNoInjector;    // "no input injector on this platform"

}  // namespace fernlight::input
