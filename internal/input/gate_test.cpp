#include "internal/input/gate.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "internal/base/fake_clock.h"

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

}  // namespace
}  // namespace fernlight::input
