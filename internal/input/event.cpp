#include "internal/input/event.h"

#include "internal/contract/json.h"

namespace fernlight::input {

const base::Error ErrNoLease = base::NewError("nobody holds the input lease");
const base::Error ErrNotHolder = base::NewError("this viewer does not hold the input lease");
const base::Error ErrLeaseExpired = base::NewError("the input lease has run out");
const base::Error ErrUnknownEvent = base::NewError("unknown input event");
const base::Error ErrNoInjector = base::NewError("no input injector on this platform");

bool KnownKind(std::string_view kind) {
  return kind == kKey || kind == kWheel || kind == kMouseMove || kind == kMouseButton;
}

std::string EventJSON(const Event& e) {
  contract::Writer w;
  w.BeginObject().Key("t").String(e.Kind);
  auto integer = [&](std::string_view key, std::int64_t v) {
    if (v != 0) w.Key(key).Int(v);
  };
  auto text = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) w.Key(key).String(v);
  };
  auto flag = [&](std::string_view key, bool v) {
    if (v) w.Key(key).Bool(true);
  };
  integer("x", e.X);
  integer("y", e.Y);
  integer("button", e.Button);
  flag("down", e.Down);
  integer("dx", e.DX);
  integer("dy", e.DY);
  text("code", e.Code);
  text("char", e.Char);
  flag("text", e.Text);
  integer("clicks", e.Clicks);
  w.EndObject();
  return w.Take();
}

contract::Fields& AddEventFields(contract::Fields& fields, Event* e) {
  return fields.Text("t", &e->Kind)
      .Int("x", &e->X)
      .Int("y", &e->Y)
      .Int("button", &e->Button)
      .Bool("down", &e->Down)
      .Int("dx", &e->DX)
      .Int("dy", &e->DY)
      .Text("code", &e->Code)
      .Text("char", &e->Char)
      .Bool("text", &e->Text)
      .Int("clicks", &e->Clicks);
}

base::Result<Event> ParseEvent(std::string_view text) {
  Event e;
  contract::Fields fields;
  AddEventFields(fields, &e);
  if (auto ok = contract::ReadRecord(text, fields); !ok) return base::Fail(ok.error());
  return e;
}

}  // namespace fernlight::input
