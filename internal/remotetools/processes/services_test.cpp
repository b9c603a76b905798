#include "internal/remotetools/processes/services.h"

#include <gtest/gtest.h>

#include <deque>

#include "internal/remotetools/protocol/errors.h"

namespace fernlight::remotetools {
namespace {

using namespace std::chrono_literals;

// A service whose state moves along a script: each state query takes the
// next scripted state (the last one stays); Pause moves the time on 300 ms.
struct scriptedService {
  std::deque<std::uint32_t> states;
  std::uint32_t startError = 0, stopError = 0;
  int starts = 0, stops = 0, queries = 0;
  base::MonoTime now{};
  std::vector<std::string> calls;

  ServiceCalls calls_() {
    return {
        .State = [this]() -> base::Result<std::uint32_t> {
          ++queries;
          const std::uint32_t s = states.front();
          if (states.size() > 1) states.pop_front();
          if (s == 0) return base::Fail(NewSysError("query the service", "S", "Access is denied.", 5));
          return s;
        },
        .Start = [this] { return ++starts, calls.push_back("start"), startError; },
        .Stop = [this] { return ++stops, calls.push_back("stop"), stopError; },
        .Fail = [](std::string_view op, std::uint32_t code) { return NewSysError(std::string(op), "S", "x", code); },
        .Now = [this] { return now; },
        .Pause = [this] { now += 300ms; },
    };
  }
};

TEST(ServiceActionTest, Steps) {
  struct {
    const char* what;
    const char* action;
    std::deque<std::uint32_t> states;
    std::uint32_t startError, stopError;
    const char* code;  // "" for success
    const char* message;
    std::vector<std::string> calls;
  } cases[] = {
      {"start waits for running", "start", {2, 2, 4}, 0, 0, "", "", {"start"}},
      {"start of a running service", "start", {4}, kErrAlreadyRunning, 0, "", "", {"start"}},
      {"start of a disabled service",
       "start",
       {1},
       kErrServiceDisabled,
       0,
       "disabled",
       "The service is disabled. Change its start type first.",
       {"start"}},
      {"start refused otherwise", "start", {1}, 5, 0, "access_denied", "start the service S: x", {"start"}},
      {"stop of a stopped service", "stop", {1}, 0, 0, "", "", {}},
      {"stop waits for stopped", "stop", {4, 3, 3, 1}, 0, 0, "", "", {"stop"}},
      {"stop with dependents",
       "stop",
       {4},
       0,
       kErrDependentsRunning,
       "dependents_running",
       "Other running services depend on this one. Stop them first.",
       {"stop"}},
      {"restart", "restart", {4, 3, 1, 2, 4}, 0, 0, "", "", {"stop", "start"}},
      {"restart of a stopped service starts it", "restart", {1, 4}, 0, 0, "", "", {"start"}},
      {"restart stops at a failed stop",
       "restart",
       {4},
       0,
       kErrDependentsRunning,
       "dependents_running",
       "Other running services depend on this one. Stop them first.",
       {"stop"}},
      {"a failed query", "stop", {0}, 0, 0, "access_denied", "query the service S: Access is denied.", {}},
      {"start never gets there",
       "start",
       {2},
       0,
       0,
       "timed_out",
       "The service did not reach running in time; it is start_pending.",
       {"start"}},
      {"stop never gets there",
       "stop",
       {4, 3},
       0,
       0,
       "timed_out",
       "The service did not reach stopped in time; it is stop_pending.",
       {"stop"}},
  };
  for (const auto& c : cases) {
    scriptedService s;
    s.states = c.states;
    s.startError = c.startError;
    s.stopError = c.stopError;
    const base::Error err = RunServiceAction(s.calls_(), c.action, base::MonoTime{} + 60s);
    if (std::string_view(c.code).empty()) {
      EXPECT_FALSE(err) << c.what << ": " << err.Text();
    } else {
      EXPECT_EQ(codeOf(err), c.code) << c.what;
      EXPECT_EQ(err.Text(), c.message) << c.what;
    }
    EXPECT_EQ(s.calls, c.calls) << c.what;
    // Never waits past the deadline by more than one pause.
    EXPECT_LE(s.now, base::MonoTime{} + 60s + 300ms) << c.what;
  }
  scriptedService s;
  s.states = {1};
  EXPECT_EQ(RunServiceAction(s.calls_(), "pause", base::MonoTime{} + 60s).Text(), "unknown action");
  EXPECT_TRUE(s.calls.empty());
}

TEST(ServiceActionTest, TheDeadlineIsShared) {
  // A restart whose stop used most of the time has only the rest for its start.
  scriptedService s;
  s.states = {4};
  for (int i = 0; i < 150; ++i) s.states.push_back(3);  // 45 s of stopping
  s.states.push_back(1);
  s.states.push_back(2);  // then starting forever
  const base::Error err = RunServiceAction(s.calls_(), "restart", base::MonoTime{} + 60s);
  EXPECT_EQ(codeOf(err), "timed_out");
  EXPECT_GE(s.now, base::MonoTime{} + 60s);
  EXPECT_LE(s.now, base::MonoTime{} + 60s + 300ms);
  EXPECT_EQ(s.calls, (std::vector<std::string>{"stop", "start"}));
}

}  // namespace
}  // namespace fernlight::remotetools
