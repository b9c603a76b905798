#include "internal/input/gate.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "internal/base/fake_clock.h"
#include "internal/input/inject.h"

namespace fernlight::input {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr const char* kA = "operator:a1";
constexpr const char* kB = "operator:b2";

struct GateTest : ::testing::Test {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<Gate> gate = std::make_shared<Gate>([c = clock] { return c->Now().utc; });
  base::SysTime now() { return clock->Now().utc; }
};

TEST_F(GateTest, OnlyTheHolderUntilTheLeaseRunsOut) {
  EXPECT_EQ(gate->Allows(kA), ErrNoLease);
  gate->Confirm(kA, now() + minutes(1));
  EXPECT_EQ(gate->Holder(), std::make_pair(std::string(kA), now() + minutes(1)));
  EXPECT_FALSE(gate->Allows(kA));
  EXPECT_EQ(gate->Allows(kB), ErrNotHolder);
  EXPECT_EQ(gate->Allows("operator:A1"), ErrNotHolder);  // identifiers are compared exactly
  EXPECT_EQ(gate->Allows(""), ErrNoLease);
  clock->Advance(minutes(1) - nanoseconds(1));
  EXPECT_FALSE(gate->Allows(kA));
  clock->Advance(nanoseconds(1));
  EXPECT_EQ(gate->Allows(kA), ErrLeaseExpired);
  EXPECT_EQ(gate->Allows(kB), ErrNotHolder);
  EXPECT_EQ(gate->Allows(kA).Text(), "the input lease has run out");
}

TEST_F(GateTest, ARenewedLeaseLastsToItsNewEnd) {
  gate->Confirm(kA, now() + seconds(10));
  clock->Advance(seconds(9));
  gate->Confirm(kA, now() + seconds(10));
  clock->Advance(seconds(9));
  EXPECT_FALSE(gate->Allows(kA));
  gate->Confirm(kB, now() + seconds(10));
  EXPECT_EQ(gate->Allows(kA), ErrNotHolder);
  EXPECT_FALSE(gate->Allows(kB));
}

TEST_F(GateTest, AZeroOrPastEndIsRunOut) {
  gate->Confirm(kA, base::SysTime{});
  EXPECT_EQ(gate->Allows(kA), ErrLeaseExpired);
  gate->Confirm(kA, now() - seconds(1));
  EXPECT_EQ(gate->Allows(kA), ErrLeaseExpired);
}

TEST_F(GateTest, AnEmptyHolderClearsTheLease) {
  gate->Confirm(kA, now() + minutes(1));
  gate->Confirm("", now() + minutes(5));
  EXPECT_EQ(gate->Holder(), std::make_pair(std::string(), base::SysTime{}));
  for (const char* who : {kA, kB, ""}) EXPECT_EQ(gate->Allows(who), ErrNoLease) << who;
}

TEST(Gate, NewGateReadsTheSystemClock) {
  auto gate = NewGate();
  const auto now = std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now());
  gate->Confirm(kA, now + minutes(1));
  EXPECT_FALSE(gate->Allows(kA));
  gate->Confirm(kA, now - seconds(1));
  EXPECT_EQ(gate->Allows(kA), ErrLeaseExpired);
}

struct recordingInjector final : Injector {
  std::vector<Event> got;
  base::Error result;
  base::Error Inject(const Event& e) override {
    got.push_back(e);
    return result;
  }
};

TEST_F(GateTest, ControllerChecksTheLeaseThenTheKindThenTheInjector) {
  auto injector = std::make_shared<recordingInjector>();
  Controller ctl(gate, injector);
  Controller viewOnlyPlatform(gate, nullptr);
  const Event move{.Kind = "mouse_move", .X = 1, .Y = 2};
  const Event odd{.Kind = "scroll"};

  struct step {
    const char* who;
    const Event* e;
    Controller* ctl;
    base::Error want;
  };
  EXPECT_EQ(ctl.Apply(kA, move), ErrNoLease);

  gate->Confirm(kA, now() + minutes(1));
  const std::vector<step> steps = {
      {kB, &odd, &ctl, ErrNotHolder},
      {"", &move, &ctl, ErrNoLease},
      {kA, &odd, &ctl, ErrUnknownEvent},
      {kA, &odd, &viewOnlyPlatform, ErrUnknownEvent},
      {kA, &move, &viewOnlyPlatform, ErrNoInjector},
  };
  for (const step& s : steps) EXPECT_EQ(s.ctl->Apply(s.who, *s.e), s.want) << s.who << " " << String(*s.e);
  EXPECT_TRUE(injector->got.empty());

  EXPECT_FALSE(ctl.Apply(kA, move));
  ASSERT_EQ(injector->got.size(), 1u);
  EXPECT_EQ(injector->got[0], move);

  injector->result = base::NewError("SendInput: Access is denied.");
  EXPECT_EQ(ctl.Apply(kA, move), injector->result);

  clock->Advance(minutes(1));
  EXPECT_EQ(ctl.Apply(kA, move), ErrLeaseExpired);
  EXPECT_EQ(injector->got.size(), 2u);
}

TEST_F(GateTest, AViewOnlySessionRefusesEveryoneTheHolderToo) {
  auto injector = std::make_shared<recordingInjector>();
  Controller ctl(gate, injector);
  const Event move{.Kind = "mouse_move", .X = 1, .Y = 2};
  gate->Confirm(kA, now() + minutes(1));
  for (const char* who : {kA, kB, ""}) {
    EXPECT_EQ(ApplyInput(nullptr, who, move), ErrViewOnly) << who;
    EXPECT_EQ(ApplyInput(nullptr, who, Event{.Kind = "scroll"}), ErrViewOnly) << who;
  }
  EXPECT_EQ(ErrViewOnly.Text(), "this session is view only");
  // With input allowed, the same calls go through the lease.
  EXPECT_FALSE(ApplyInput(&ctl, kA, move));
  EXPECT_EQ(ApplyInput(&ctl, kB, move), ErrNotHolder);
  clock->Advance(minutes(1));
  EXPECT_EQ(ApplyInput(&ctl, kA, move), ErrLeaseExpired);
  EXPECT_EQ(injector->got.size(), 1u);
}

// Ctrl, Alt and the left button pressed by A, with a typed character and a key
// pressed and let go that leave nothing held.
void pressCtrlAltAndLeft(Controller& ctl) {
  const std::vector<Event> presses = {
      {.Kind = "key", .Down = true, .Code = "ControlLeft"},
      {.Kind = "key", .Down = true, .Code = "AltLeft"},
      {.Kind = "mouse_button", .X = 10, .Y = 20, .Button = 0, .Down = true},
      {.Kind = "key", .Down = true, .Code = "KeyE", .Char = "\u00e9", .Text = true},
      {.Kind = "key", .Down = true, .Code = "KeyQ"},
      {.Kind = "key", .Code = "KeyQ"},
      {.Kind = "mouse_move", .X = 30, .Y = 40},
  };
  for (const Event& e : presses) ASSERT_FALSE(ctl.Apply(kA, e)) << String(e);
}

const std::vector<Event> kReleases = {
    {.Kind = "key", .Code = "AltLeft"},
    {.Kind = "key", .Code = "ControlLeft"},
    {.Kind = "mouse_button", .X = 30, .Y = 40, .Button = 0},
};

TEST_F(GateTest, WhatTheHolderPressedIsReleasedOnceWhenItMayNoLongerInject) {
  struct way {
    const char* name;
    std::function<void(GateTest&, Controller&)> end;
  };
  const std::vector<way> ways = {
      {"the lease runs out",
       [](GateTest& t, Controller& c) {
         t.clock->Advance(minutes(1));
         c.ReleaseUnlessAllowed();
       }},
      {"the lease moves to another participant",
       [](GateTest& t, Controller& c) {
         t.gate->Confirm(kB, t.now() + minutes(1));
         c.ReleaseUnlessAllowed();
       }},
      {"the lease is cleared",
       [](GateTest& t, Controller& c) {
         t.gate->Confirm("", {});
         c.ReleaseUnlessAllowed();
       }},
      {"the holder leaves", [](GateTest&, Controller& c) { c.ReleaseFor(kA); }},
      {"everything ends", [](GateTest&, Controller& c) { c.ReleaseAll(); }},
      {"the holder's next event comes after the lease ran out",
       [](GateTest& t, Controller& c) {
         t.clock->Advance(minutes(1));
         EXPECT_EQ(c.Apply(kA, Event{.Kind = "mouse_move"}), ErrLeaseExpired);
       }},
      {"the next holder's first event",
       [](GateTest& t, Controller& c) {
         t.gate->Confirm(kB, t.now() + minutes(1));
         EXPECT_FALSE(c.Apply(kB, Event{.Kind = "mouse_move", .X = 1, .Y = 1}));
       }},
  };
  for (const way& w : ways) {
    SCOPED_TRACE(w.name);
    auto injector = std::make_shared<recordingInjector>();
    Controller ctl(gate, injector);
    gate->Confirm(kA, now() + minutes(1));
    pressCtrlAltAndLeft(ctl);
    EXPECT_EQ(ctl.Held(),
              std::make_pair(std::vector<std::string>{"AltLeft", "ControlLeft"}, std::vector<std::int64_t>{0}));
    // Nothing is let go while A may still inject, nor for somebody else.
    ctl.ReleaseUnlessAllowed();
    ctl.ReleaseFor(kB);
    const std::size_t pressed = injector->got.size();
    w.end(*this, ctl);
    std::vector<Event> released(injector->got.begin() + std::ptrdiff_t(pressed), injector->got.end());
    if (!released.empty() && released.back().Kind == "mouse_move") released.pop_back();  // B's own event
    EXPECT_EQ(released, kReleases);
    EXPECT_EQ(ctl.Held(), std::make_pair(std::vector<std::string>{}, std::vector<std::int64_t>{}));
    // Once: every later way of ending finds nothing held.
    const std::size_t after = injector->got.size();
    gate->Confirm("", {});
    ctl.ReleaseUnlessAllowed();
    ctl.ReleaseFor(kA);
    ctl.ReleaseAll();
    EXPECT_EQ(injector->got.size(), after);
    clock->Advance(minutes(5));
  }
}

// A release lifts each key and button with one record that carries the marker.
TEST_F(GateTest, EachReleaseIsOneMarkedRecord) {
  struct recordingSystem final : InputSystem {
    std::vector<InputRecord> sent;
    VirtualScreen Screen() override { return {0, 0, 1920, 1080}; }
    base::Error Send(const InputRecord& r) override {
      sent.push_back(r);
      return {};
    }
  };
  struct systemInjector final : Injector {
    recordingSystem system;
    base::Error Inject(const Event& e) override { return InjectEvent(system, e); }
  };
  auto injector = std::make_shared<systemInjector>();
  Controller ctl(gate, injector);
  gate->Confirm(kA, now() + minutes(1));
  pressCtrlAltAndLeft(ctl);
  const std::size_t pressed = injector->system.sent.size();
  ctl.ReleaseAll();
  const std::vector<InputRecord> want = {
      KeyRecord(0x38, kKeyFlagScanCode | kKeyFlagUp),
      KeyRecord(0x1D, kKeyFlagScanCode | kKeyFlagUp),
      MouseRecord({0, 0, 1920, 1080}, 30, 40, kMouseFlagMove | kMouseFlagLeftUp),
  };
  ASSERT_EQ(injector->system.sent.size(), pressed + want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const InputRecord& r = injector->system.sent[pressed + i];
    EXPECT_EQ(r, want[i]) << i;
    EXPECT_EQ(r.type == InputRecord::Type::Mouse ? r.mi.dwExtraInfo : r.ki.dwExtraInfo, kInjectedInputMarker);
  }
}

// A press that fails to go in is not held; one let go that fails stays held.
TEST_F(GateTest, OnlyPressesThatWentInAreHeld) {
  auto injector = std::make_shared<recordingInjector>();
  Controller ctl(gate, injector);
  gate->Confirm(kA, now() + minutes(1));
  injector->result = base::NewError("SendInput: Access is denied.");
  EXPECT_TRUE(ctl.Apply(kA, Event{.Kind = "key", .Down = true, .Code = "ShiftLeft"}));
  injector->result = {};
  EXPECT_FALSE(ctl.Apply(kA, Event{.Kind = "key", .Down = true, .Code = "ControlLeft"}));
  injector->result = base::NewError("SendInput: Access is denied.");
  EXPECT_TRUE(ctl.Apply(kA, Event{.Kind = "key", .Code = "ControlLeft"}));
  EXPECT_EQ(ctl.Held().first, std::vector<std::string>{"ControlLeft"});
}

}  // namespace
}  // namespace fernlight::input
