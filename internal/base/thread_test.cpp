#include "internal/base/thread.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include "internal/base/select.h"

namespace fernlight::base {
namespace {

TEST(Thread, EscapingExceptionIsLoggedAndTheJoinReturns) {
  auto out = std::make_shared<MemoryLogWriter>();
  const int before = RunningThreads();
  {
    Thread t(
        "worker", [] { throw std::runtime_error("boom"); }, Logger::Text(out));
    t.Join();
    EXPECT_FALSE(t.Joinable());
  }
  EXPECT_EQ(RunningThreads(), before);
  ASSERT_EQ(out->Records().size(), 1u);
  EXPECT_NE(out->Records()[0].find("level=ERROR msg=\"thread ended by an exception\" thread=worker error=boom"),
            std::string::npos)
      << out->Records()[0];
}

TEST(Thread, DestructorJoinsAndCountsRunning) {
  Latch release;
  const int before = RunningThreads();
  bool ran = false;
  {
    Thread t("waiter", [&] {
      release.Wait();
      ran = true;
    });
    EXPECT_EQ(RunningThreads(), before + 1);
    release.Set();
  }
  EXPECT_TRUE(ran);
  EXPECT_EQ(RunningThreads(), before);
}

TEST(Thread, AnEndedThreadCountsUntilItIsJoined) {
  const int before = UnjoinedThreads();
  const int running = RunningThreads();
  Thread t("short", [] {});
  // Its body has returned: it no longer runs, but is still there to join.
  while (RunningThreads() != running) std::this_thread::yield();
  EXPECT_EQ(UnjoinedThreads(), before + 1);
  t.Join();
  EXPECT_EQ(UnjoinedThreads(), before);
}

TEST(Thread, MoveAssignmentJoinsTheOldThread) {
  bool first = false;
  Thread t("first", [&] { first = true; });
  t = Thread("second", [] {});
  EXPECT_TRUE(first);
  t.Join();
}

TEST(Thread, JoinFromTheThreadItselfDoesNotDeadlock) {
  auto holder = std::make_shared<Thread>();
  Latch started, done;
  *holder = Thread("self", [&, holder] {
    started.Wait();
    holder->Join();
    done.Set();
  });
  started.Set();
  done.Wait();
  holder->Join();
}

}  // namespace
}  // namespace fernlight::base
