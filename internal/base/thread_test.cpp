#include "internal/base/thread.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#if defined(__GLIBC__)
#include <pthread.h>
#endif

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

// A thread that ended its own owner has ended but is still owed its join: it
// counts as unjoined until the next thread started joins it.
TEST(Thread, AThreadThatEndsItsOwnerCountsUntilItIsJoined) {
  Thread("first", [] {}).Join();  // joins what earlier tests left to the process's reaper
  const int before = UnjoinedThreads();
  Latch start, gone;
  {
    auto slot = std::make_shared<std::shared_ptr<Thread>>(std::make_shared<Thread>());
    **slot = Thread("last", [slot, &start, &gone] {
      start.Wait();
      slot->reset();  // the owner ends here, on its own thread
      gone.Set();
    });
  }
  EXPECT_EQ(UnjoinedThreads(), before + 1);
  start.Set();
  gone.Wait();
  EXPECT_EQ(UnjoinedThreads(), before + 1);
  Thread("next", [] {}).Join();
  EXPECT_EQ(UnjoinedThreads(), before);
}

#if defined(__GLIBC__)
// A thread the system cannot start (here: its stack cannot be had) is in
// neither count, or the shutdown checks built on them would wait for it.
TEST(Thread, AThreadThatCannotStartIsNotCounted) {
  pthread_attr_t saved;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  pthread_attr_t huge;
  ASSERT_EQ(pthread_attr_init(&huge), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&huge, std::numeric_limits<std::size_t>::max() / 2), 0);
  const int running = RunningThreads();
  const int unjoined = UnjoinedThreads();
  bool ran = false;
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  bool threw = false;
  try {
    Thread t("unstartable", [&] { ran = true; });
  } catch (const std::system_error&) {
    threw = true;
  }
  ASSERT_EQ(pthread_setattr_default_np(&saved), 0);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);
  EXPECT_TRUE(threw);
  EXPECT_FALSE(ran);
  EXPECT_EQ(RunningThreads(), running);
  EXPECT_EQ(UnjoinedThreads(), unjoined);
  // Threads start again once the system can start them.
  Thread("next", [&] { ran = true; }).Join();
  EXPECT_TRUE(ran);
}
#endif

}  // namespace
}  // namespace fernlight::base
