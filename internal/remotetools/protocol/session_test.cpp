#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/fake_clock.h"
#include "internal/base/select.h"
#include "internal/base/text.h"
#include "internal/base/thread.h"

#include "internal/remotetools/protocol/errors.h"
#include "internal/remotetools/session_rig_test.h"

namespace fernlight::remotetools {
namespace {

using contract::Value;

// Holds every caller of Drives until released, counting those inside.
struct latch {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool open = false;

  void enter() {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --inside;
  }
  void waitInside(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inside >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// The process's end joins the sessions made with its own reaper, but one that
// is never let go of must not keep the process from ending.
TEST(SessionTest, TheProcessEndsWithASessionNeverLetGoOf) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Host host;
        host.Files = std::make_shared<FakeFileSystem>();
        host.Areas = {NewFileArea};
        auto* kept = new SessionPtr(host.NewSession([](const Value&, std::uint64_t) -> base::Error { return {}; }));
        (*kept)->Handle(R"({"id":1,"op":"drives"})", false);
        std::exit(3);
      },
      testing::ExitedWithCode(3), "");
}

TEST(SessionTest, ParseFailureReplies) {
  sessionRig rig;
  Value v = rig.call("not json");
  EXPECT_EQ(text(v, "type"), "refused");
  EXPECT_EQ(code(v), "invalid_request");
  EXPECT_FALSE(text(v, "message").starts_with("bad request"));

  v = rig.call(R"({"op":"drives","id":0})");
  EXPECT_EQ(text(v, "type"), "refused");
  EXPECT_EQ(text(v, "message"), "id must be from 1 to 2147483647");

  v = rig.call(R"({"op":"drives","id":7,"path":"x"})");
  EXPECT_EQ(text(v, "type"), "result");
  EXPECT_EQ(num(v, "id"), 7);
  EXPECT_FALSE(ok(v));
  EXPECT_EQ(code(v), "invalid_request");
  EXPECT_EQ(text(v, "message"), "path is not expected for drives");

  // The id is read leniently: any letter case, from a request that fails.
  v = rig.call(R"({"op":"nothing","ID":12})");
  EXPECT_EQ(num(v, "id"), 12);

  const std::string longOp(3000, 'x');
  v = rig.call(R"({"op":")" + longOp + R"(","id":3})");
  EXPECT_EQ(text(v, "message").size(), kMaxMessageBytes);
  v = rig.call(R"({"op":")" + longOp + R"("})");
  EXPECT_EQ(text(v, "type"), "refused");
  EXPECT_EQ(text(v, "message"), "unknown op \"" + longOp + "\"");

  // A cut that would fall inside a character ends before it, not in U+FFFD.
  std::string wideOp = "x";
  for (int i = 0; i < 1000; ++i) wideOp += "\xc3\xa9";
  v = rig.call(R"({"op":")" + wideOp + R"(","id":4})");
  const std::string cut = text(v, "message");
  EXPECT_EQ(cut.size(), kMaxMessageBytes - 1);
  EXPECT_TRUE(base::ValidUTF8(cut));
  EXPECT_EQ(cut.find("\xef\xbf\xbd"), std::string::npos);
}

// A request its caller read already is answered as its text would be,
// refusals and their ids included.
TEST(SessionTest, ParsedRequestAnsweredAsItsText) {
  sessionRig rig;
  const auto viaTree = [&](std::string_view json, std::size_t size) {
    auto tree = contract::ParseStrictJSON(json);
    EXPECT_TRUE(tree) << json;
    const std::uint64_t ticket = ++rig.lastTicket;
    rig.session().Handle(size, tree ? *tree : Value(), false, ticket);
    return rig.waitFor(ticket);
  };
  for (const std::string json : {
           R"([1])",
           R"("drives")",
           R"({"op":"drives","id":0})",
           R"({"op":"drives","id":7,"path":"x"})",
           R"({"op":"nothing","ID":12})",
           R"({"op":"drives","id":"7"})",
           R"({"op":"drives","id":7.5})",
           R"({"op":"list_dir","id":3})",
           R"({"op":"upload_chunk","id":4,"transferId":9,"offset":0,"data":"AAA="})",
           R"({"op":"download_chunk","id":5,"transferId":0,"offset":0})",
           R"({"op":"drives","id":8})",
       }) {
    const std::string want = contract::Write(rig.call(json), {.sorted_keys = true});
    EXPECT_EQ(contract::Write(viaTree(json, json.size()), {.sorted_keys = true}), want) << json;
  }
  const std::string tooLarge = R"({"op":"drives","id":9})";
  EXPECT_EQ(text(viaTree(tooLarge, kMaxRequest + 1), "message"),
            text(rig.call(tooLarge + std::string(kMaxRequest, ' ')), "message"));
}

TEST(SessionTest, NoReplyOperations) {
  sessionRig rig;
  EXPECT_TRUE(rig.silent(R"({"op":"download_close","transferId":9})"));
  EXPECT_TRUE(rig.silent(R"({"op":"upload_abort","transferId":9})"));
  EXPECT_TRUE(rig.silent(R"({"op":"reg_search_cancel","searchId":9})"));
}

TEST(SessionTest, Drives) {
  sessionRig rig;
  rig.fake->SetDrives({{"C:\\", "fixed", "System", 1000, 400}, {"D:\\", "optical", "", 0, 0}});
  const Value v = rig.call(R"({"op":"drives","id":4})");
  ASSERT_TRUE(ok(v));
  EXPECT_EQ(contract::Write(data(v), {.sorted_keys = true}),
            R"({"drives":[{"freeBytes":400,"label":"System","name":"C:\\","totalBytes":1000,"type":"fixed"},)"
            R"({"freeBytes":0,"label":"","name":"D:\\","totalBytes":0,"type":"optical"}]})");
}

// A host without an area's own part (the file system, consoles, processes,
// event logs, the registry store), or without the area at all, answers the
// area's operations as unsupported.
TEST(SessionTest, WhatTheHostLacksIsUnsupported) {
  struct tc {
    std::string request;
    std::string message;  // with the area but without its part
  };
  const std::string unsupported = ErrUnsupported.Text();
  const tc cases[] = {
      {R"({"op":"drives","id":1})", unsupported},
      {R"({"op":"list_dir","id":2,"path":"C:\\Users"})", unsupported},
      {R"({"op":"download_open","id":3,"path":"C:\\Users\\a"})", unsupported},
      {R"({"op":"console_open","id":4,"shell":"cmd","cols":80,"rows":25})",
       "The console could not start: " + unsupported},
      {R"({"op":"processes","id":5})", unsupported},
      {R"({"op":"kill","id":6,"pid":1200,"name":"x.exe","confirm":true})", unsupported},
      {R"({"op":"services","id":7})", unsupported},
      {R"({"op":"service_control","id":8,"name":"Spooler","action":"start"})", unsupported},
      {R"({"op":"events","id":9,"log":"System","pageSize":5})", unsupported},
      {R"({"op":"reg_hives","id":10})", "The registry is only available on Windows."},
  };
  for (const bool withAreas : {true, false}) {
    sessionRig rig;
    rig.host.Files = nullptr;
    rig.host.Consoles = nullptr;
    rig.host.Processes = nullptr;
    rig.host.EventLogs = nullptr;
    rig.host.Registry = nullptr;
    if (!withAreas) rig.host.Areas.clear();
    for (const tc& c : cases) {
      const Value v = rig.call(c.request);
      EXPECT_FALSE(ok(v)) << c.request;
      EXPECT_EQ(code(v), "unsupported") << c.request;
      EXPECT_EQ(text(v, "message"), withAreas ? c.message : unsupported) << c.request;
    }
  }
}

TEST(SessionTest, TwoWorkersThenABoundedQueue) {
  sessionRig rig;
  latch gate;
  rig.fake->OnDrives = [&] { gate.enter(); };
  std::vector<std::uint64_t> tickets;
  const auto send = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      tickets.push_back(++rig.lastTicket);
      rig.session().Handle(R"({"op":"drives","id":)" + std::to_string(tickets.size()) + "}", false, tickets.back());
    }
  };
  send(2);
  gate.waitInside(2);
  send(kMaxWaiting);
  EXPECT_EQ(rig.count(), 0u);
  // Past the bound the answer comes at once, and no thread is made for it.
  const Value busy = rig.call(R"({"op":"drives","id":99})");
  EXPECT_EQ(code(busy), "busy");
  EXPECT_EQ(num(busy, "id"), 99);
  {
    std::lock_guard lock(gate.mu);
    EXPECT_EQ(gate.inside, 2);
  }
  gate.release();
  for (std::uint64_t t : tickets) EXPECT_TRUE(ok(rig.waitFor(t)));
}

TEST(SessionTest, AnExceptionIsAnsweredAndTheSessionCarriesOn) {
  sessionRig rig;
  bool fail = true;
  rig.fake->OnDrives = [&] {
    if (fail) throw std::runtime_error("boom");
  };
  Value v = rig.call(R"({"op":"drives","id":5})");
  EXPECT_EQ(code(v), "internal_error");
  EXPECT_EQ(text(v, "message"), "Something went wrong on the device while doing this. The session is still open.");
  EXPECT_NE(rig.logText().find("remote tools request failed inside the executor"), std::string::npos);
  EXPECT_NE(rig.logText().find("panic=boom"), std::string::npos);
  fail = false;
  EXPECT_TRUE(ok(rig.call(R"({"op":"drives","id":6})")));
}

TEST(SessionTest, CloseWaitsTenSecondsForRunningWork) {
  sessionRig rig;
  latch gate;
  rig.fake->OnDrives = [&] { gate.enter(); };
  const std::uint64_t ticket = ++rig.lastTicket;
  rig.session().Handle(R"({"op":"drives","id":1})", false, ticket);
  gate.waitInside(1);
  std::thread closer([&] { rig.session().Close(); });
  ASSERT_TRUE(rig.clock->BlockUntilPending(1));
  rig.clock->Advance(std::chrono::seconds(9));
  EXPECT_EQ(rig.logText().find("still running"), std::string::npos);
  rig.clock->Advance(std::chrono::seconds(1));
  closer.join();
  EXPECT_NE(rig.logText().find("remote tools work still running when the session closed"), std::string::npos);
  gate.release();
  // The reply still goes out after Close returned.
  EXPECT_TRUE(ok(rig.waitFor(ticket)));
}

TEST(SessionTest, CloseReturnsWhenWorkEnds) {
  sessionRig rig;
  latch gate;
  rig.fake->OnDrives = [&] { gate.enter(); };
  const std::uint64_t ticket = ++rig.lastTicket;
  rig.session().Handle(R"({"op":"drives","id":1})", false, ticket);
  gate.waitInside(1);
  std::thread closer([&] { rig.session().Close(); });
  ASSERT_TRUE(rig.clock->BlockUntilPending(1));
  gate.release();
  closer.join();
  EXPECT_EQ(rig.logText().find("still running"), std::string::npos);
  EXPECT_TRUE(ok(rig.waitFor(ticket)));
}

// Waits until done holds, for what no event tells (a thread's end, what a
// thread does after its last reply); the bound is only against a hang.
bool eventually(const std::function<bool()>& done) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::yield();
  }
  return true;
}
bool threadsBackTo(int want) {
  return eventually([&] { return base::RunningThreads() == want; });
}

// The system's threads of this process, where the system tells (-1 elsewhere). A
// thread that ends its session is nobody's to join: it has ended only once the
// system's count is back, after the libraries' thread-exit handlers ran (OpenSSL
// frees a thread's error state there, which the leak check would count otherwise).
int systemThreads() {
#ifdef __linux__
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return ec ? -1 : n;
#else
  return -1;
#endif
}

TEST(SessionTest, WorkersStartWithTheirFirstRequestAndEndWhenIdle) {
  const int before = base::RunningThreads();
  sessionRig rig;
  rig.session();
  EXPECT_EQ(base::RunningThreads(), before);
  ASSERT_TRUE(ok(rig.call(R"({"op":"drives","id":1})")));
  EXPECT_EQ(base::RunningThreads(), before + 1);
  rig.fake->AddFile("C:\\Users\\bob\\a", "abc");
  ASSERT_TRUE(ok(rig.call(R"({"op":"download_open","id":2,"path":"C:\\Users\\bob\\a"})")));
  EXPECT_EQ(base::RunningThreads(), before + 2);
  // Both wait kIdleWorker for more, then end; the next request starts one again.
  ASSERT_TRUE(rig.clock->BlockUntilPending(2));
  rig.clock->Advance(kIdleWorker - std::chrono::seconds(1));
  EXPECT_EQ(base::RunningThreads(), before + 2);
  rig.clock->Advance(std::chrono::seconds(1));
  EXPECT_TRUE(threadsBackTo(before));
  EXPECT_TRUE(ok(rig.call(R"({"op":"drives","id":3})")));
  EXPECT_TRUE(rig.files().TransferOpen(1));
  rig.s.reset();
  EXPECT_EQ(base::RunningThreads(), before);
  EXPECT_EQ(rig.fake->OpenFiles(), 0);
}

// The file area over fake (with one file), on a test clock, with a reaper of its
// own: what the cases of a session let go of on its own worker use.
Host reapedHost(const std::shared_ptr<FakeFileSystem>& fake) {
  fake->AddDir("C:\\Users");
  fake->AddFile("C:\\Users\\a", "abc");
  Host host;
  host.Files = fake;
  host.Areas = {NewFileArea};
  host.Clock = std::make_shared<base::FakeClock>();
  host.Reaper = std::make_shared<base::Reaper>();
  return host;
}

TEST(SessionTest, TheOwnerLetsGoInsideEmitOnAWorker) {
  // As when the last holder of the media goes while a worker's reply passes
  // through it: the session is handed to its reaper, which joins its threads.
  const int before = base::RunningThreads();
  const int systemBefore = systemThreads();
  auto fake = std::make_shared<FakeFileSystem>();
  Host host = reapedHost(fake);
  std::mutex mu;
  std::condition_variable cv;
  SessionPtr s;
  int replies = 0;
  bool gone = false;
  s = host.NewSession([&](const Value&, std::uint64_t) -> base::Error {
    std::unique_lock lock(mu);
    ++replies;
    if (!s) return {};
    SessionPtr last = std::move(s);
    lock.unlock();
    last.reset();
    lock.lock();
    gone = true;
    cv.notify_all();
    return {};
  });
  {
    // Neither reply lets go before both requests are in.
    std::lock_guard lock(mu);
    s->Handle(R"({"op":"drives","id":1})", false, 1);
    s->Handle(R"({"op":"download_open","id":2,"path":"C:\\Users\\a"})", false, 2);
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return gone; }));
  lock.unlock();
  host.Reaper->Join();
  EXPECT_EQ(base::RunningThreads(), before);
  EXPECT_TRUE(eventually([&] { return systemThreads() <= systemBefore; }));
  // The other reply found its session gone, and the download went with it.
  EXPECT_EQ(fake->OpenFiles(), 0);
}

// The owner lets go inside emit on its own thread, in Handle: with a refusal,
// and with a console's start, whose pump was reserved but not yet started.
// Handle returns, touching nothing of the owner's, and the pump, which started
// after the owner let go, is joined by the reaper.
TEST(SessionTest, TheOwnerLetsGoInsideEmitInHandle) {
  const struct {
    std::string_view name, request;
  } cases[] = {
      {"refused", R"({"op":"no_such_op"})"},
      {"console started", R"({"op":"console_open","id":1,"shell":"cmd","cols":80,"rows":25})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bound is only against a hang; the real clock's thread runs from here.
    base::Timer hang(base::RealClock(), std::chrono::seconds(60));
    const int before = base::RunningThreads();
    auto fake = std::make_shared<FakeFileSystem>();
    Host host = reapedHost(fake);
    auto consoles = std::make_shared<FakeConsoles>();
    consoles->OnStartConsole = [](std::string_view, int, int) -> base::Result<std::unique_ptr<Console>> {
      return std::unique_ptr<Console>(std::make_unique<FakeConsole>());
    };
    host.Consoles = consoles;
    host.Areas.push_back(NewConsoleArea);
    std::mutex mu;
    SessionPtr s;
    std::vector<std::string> types;  // of the replies and events, in order
    s = host.NewSession([&](const Value& v, std::uint64_t) -> base::Error {
      std::unique_lock lock(mu);
      SessionPtr last = std::move(s);
      lock.unlock();
      last.reset();
      lock.lock();
      types.push_back(text(v, "type"));
      return {};
    });
    base::Latch handled;
    base::Thread owner("owner", [&] {
      s->Handle(c.request, false, 1);
      handled.Set();
    });
    ASSERT_EQ(base::Select({base::LatchCase(handled), base::TimerCase(hang)}), 0u) << "Handle did not return";
    owner.Join();
    host.Reaper->Join();
    EXPECT_EQ(base::RunningThreads(), before);
    std::lock_guard lock(mu);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), c.name == "refused" ? "refused" : "result");
  }
}

TEST(SessionTest, AnAbandonedTechniciansTransfersGoAfterTheirTime) {
  sessionRig rig;
  rig.fake->AddBigFile("C:\\Users\\bob\\big", 1 << 20);
  const auto open = [&] {
    const Value d = rig.call(R"({"op":"download_open","id":1,"path":"C:\\Users\\bob\\big"})");
    const Value u =
        rig.call(R"({"op":"upload_open","id":2,"folder":"C:\\Users\\bob","name":"u","size":9,"overwrite":false})");
    EXPECT_TRUE(ok(d) && ok(u));
    return std::pair(num(data(d), "transferId"), num(data(u), "transferId"));
  };
  const auto [down, up] = open();
  ASSERT_TRUE(
      ok(rig.call(R"({"op":"download_chunk","id":3,"transferId":)" + std::to_string(down) + R"(,"offset":0})")));
  EXPECT_EQ(rig.fake->TempFiles().size(), 1u);
  // Moves the clock on by d in steps, each once the session's timers are armed.
  const auto pass = [&](base::Duration d) {
    for (base::Duration done{}; done < d; done += std::chrono::seconds(30)) {
      ASSERT_TRUE(rig.clock->BlockUntilPending(1));
      rig.clock->Advance(std::chrono::seconds(30));
    }
  };
  rig.session().TechnicianGone();
  pass(kAbandoned - std::chrono::minutes(1));
  // Back in time: a request, and the time starts again when it leaves.
  const Value pos =
      rig.call(R"({"op":"download_chunk","id":4,"transferId":)" + std::to_string(down) + R"(,"offset":32768})");
  EXPECT_TRUE(ok(pos));
  rig.session().TechnicianGone();
  pass(kAbandoned - std::chrono::minutes(1));
  EXPECT_TRUE(rig.files().TransferOpen(down));
  EXPECT_TRUE(rig.files().TransferOpen(up));
  pass(std::chrono::minutes(1));
  // No request may tell that it ended: that would say the technician is back.
  EXPECT_TRUE(eventually([&] { return rig.fake->OpenFiles() == 0 && rig.fake->TempFiles().empty(); }));
  EXPECT_FALSE(rig.files().TransferOpen(down));
  EXPECT_FALSE(rig.files().TransferOpen(up));
  EXPECT_TRUE(rig.fake->TempFiles().empty());
  EXPECT_NE(rig.logText().find("abandoned transfers dropped"), std::string::npos);
}

// Moves the rig's clock on by d in steps, each once the session's timers are armed.
void passTime(sessionRig& rig, base::Duration d) {
  for (base::Duration done{}; done < d; done += std::chrono::seconds(30)) {
    ASSERT_TRUE(rig.clock->BlockUntilPending(1));
    rig.clock->Advance(std::chrono::seconds(30));
  }
}

TEST(SessionTest, AnAbandonedTechniciansTimeDoesNotGrowWithALateWorker) {
  sessionRig rig;
  rig.host.Clock = std::make_shared<base::LateArmingClock>(rig.clock, std::chrono::seconds(1));
  const Value u =
      rig.call(R"({"op":"upload_open","id":1,"folder":"C:\\Users\\bob","name":"u","size":9,"overwrite":false})");
  ASSERT_TRUE(ok(u));
  const base::MonoTime left = rig.clock->Monotonic();
  EXPECT_FALSE(rig.session().TechnicianGone());
  // To the technician's time exactly, however the lags fell.
  const auto passTo = [&](base::MonoTime to) {
    while (rig.clock->Monotonic() < to) {
      ASSERT_TRUE(rig.clock->BlockUntilPending(1));
      rig.clock->Advance(std::min<base::Duration>(std::chrono::seconds(30), to - rig.clock->Monotonic()));
    }
  };
  passTo(left + kAbandoned - std::chrono::minutes(1));
  EXPECT_EQ(rig.fake->TempFiles().size(), 1u);
  passTo(left + kAbandoned);
  // A timer armed for a time that the late arming has already passed is due: a
  // real clock fires it at once, this one only when it moves, so each look moves
  // it by nothing.
  EXPECT_TRUE(eventually([&] {
    rig.clock->Advance(base::Duration::zero());
    return rig.fake->TempFiles().empty();
  }));
}

TEST(SessionTest, ClosesTakeNoRoomWhileAStepWaitsForTheDisk) {
  sessionRig rig;
  rig.fake->AddBigFile("C:\\Users\\bob\\a", 1 << 20);
  rig.fake->AddBigFile("C:\\Users\\bob\\b", 1 << 20);
  const Value a = rig.call(R"({"op":"download_open","id":1,"path":"C:\\Users\\bob\\a"})");
  const Value b = rig.call(R"({"op":"download_open","id":2,"path":"C:\\Users\\bob\\b"})");
  ASSERT_TRUE(ok(a) && ok(b));
  const std::int64_t idA = num(data(a), "transferId"), idB = num(data(b), "transferId");
  latch disk;
  std::atomic<bool> hold{true};
  rig.fake->OnRead = [&](std::int64_t, std::size_t) {
    if (hold.exchange(false)) disk.enter();
  };
  const std::uint64_t heldChunk = ++rig.lastTicket;
  rig.session().Handle(R"({"op":"download_chunk","id":3,"transferId":)" + std::to_string(idA) + R"(,"offset":0})",
                       false, heldChunk);
  disk.waitInside(1);
  // Far more closes than steps may wait: of the transfer being read, and of
  // ids never given.
  for (std::size_t i = 0; i < 10 * kMaxWaitingSteps; ++i) {
    const std::int64_t id = i == 0 ? idA : 1000 + std::int64_t(i);
    rig.session().Handle(std::string(R"({"op":")") + (i % 2 ? "upload_abort" : "download_close") +
                             R"(","transferId":)" + std::to_string(id) + "}",
                         false, ++rig.lastTicket);
  }
  EXPECT_FALSE(rig.files().TransferOpen(idA));
  // The queue has room for the next step all the same.
  const std::uint64_t next = ++rig.lastTicket;
  rig.session().Handle(R"({"op":"download_chunk","id":4,"transferId":)" + std::to_string(idB) + R"(,"offset":0})",
                       false, next);
  disk.release();
  EXPECT_TRUE(ok(rig.waitFor(next))) << contract::Write(rig.waitFor(next));
  rig.settle();
  // The closed download's file went once the step reading it had ended.
  EXPECT_EQ(rig.fake->OpenFiles(), 1);
  EXPECT_TRUE(rig.files().TransferOpen(idB));
}

TEST(SessionTest, ATransferWhoseOpenWasNotDeliveredIsClosed) {
  sessionRig rig;
  rig.fake->AddFile("C:\\Users\\bob\\f", "abc");
  rig.lose = [](const Value& v) { return at(data(v), "transferId").IsNumber(); };
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(rig.callOrLost(R"({"op":"download_open","id":1,"path":"C:\\Users\\bob\\f"})"));
    EXPECT_FALSE(rig.callOrLost(
        R"({"op":"upload_open","id":2,"folder":"C:\\Users\\bob","name":"u","size":3,"overwrite":false})"));
  }
  rig.settle();  // each went when its step ended, after its reply
  EXPECT_EQ(rig.fake->OpenFiles(), 0);
  EXPECT_TRUE(rig.fake->TempFiles().empty());
  rig.lose = nullptr;
  // Nothing undelivered holds one of the four places.
  const Value open = rig.call(R"({"op":"download_open","id":3,"path":"C:\\Users\\bob\\f"})");
  EXPECT_TRUE(ok(open)) << contract::Write(open);
  EXPECT_EQ(rig.fake->OpenFiles(), 1);
}

TEST(SessionTest, WhatARequestUnderWayOpensAfterItsTechnicianLeftGoesInTime) {
  sessionRig rig;
  rig.fake->AddFile("C:\\Users\\bob\\f", "abc");
  latch disk;
  std::atomic<bool> hold{true};
  rig.fake->BeforeOpen = [&] {
    if (hold.exchange(false)) disk.enter();
  };
  const std::uint64_t ticket = ++rig.lastTicket;
  rig.session().Handle(R"({"op":"download_open","id":1,"path":"C:\\Users\\bob\\f"})", false, ticket);
  disk.waitInside(1);
  EXPECT_TRUE(rig.session().TechnicianGone());  // nothing is held yet
  disk.release();
  ASSERT_TRUE(ok(rig.waitFor(ticket)));
  passTime(rig, kAbandoned - std::chrono::minutes(1));
  EXPECT_EQ(rig.fake->OpenFiles(), 1);
  passTime(rig, std::chrono::minutes(1));
  EXPECT_TRUE(eventually([&] { return rig.fake->OpenFiles() == 0; }));
}

TEST(SessionTest, CloseEndsTheIdleWorkers) {
  const int before = base::RunningThreads();
  sessionRig rig;
  rig.fake->AddFile("C:\\Users\\bob\\f", "abc");
  ASSERT_TRUE(ok(rig.call(R"({"op":"drives","id":1})")));
  ASSERT_TRUE(ok(rig.call(R"({"op":"download_open","id":2,"path":"C:\\Users\\bob\\f"})")));
  EXPECT_EQ(base::RunningThreads(), before + 2);
  rig.session().Close();
  // Without waiting for their idle time: the clock stands still.
  EXPECT_TRUE(threadsBackTo(before));
  // A request after Close still runs, on a worker that ends with it.
  EXPECT_TRUE(ok(rig.call(R"({"op":"drives","id":3})")));
  EXPECT_TRUE(threadsBackTo(before));
  EXPECT_EQ(rig.fake->OpenFiles(), 0);
}

TEST(SessionTest, ASessionLetGoOfOnItsOwnWorkerIsJoinedByTheNextOne) {
  // Without Join: the process's own reaper is joined only at its end, so the
  // next session made with the reaper takes what the last left behind.
  const int before = base::UnjoinedThreads();
  const int running = base::RunningThreads();
  auto fake = std::make_shared<FakeFileSystem>();
  Host host = reapedHost(fake);
  std::mutex mu;
  std::condition_variable cv;
  SessionPtr s;
  bool gone = false;
  s = host.NewSession([&](const Value&, std::uint64_t) -> base::Error {
    std::unique_lock lock(mu);
    SessionPtr last = std::move(s);
    lock.unlock();
    last.reset();
    lock.lock();
    gone = true;
    cv.notify_all();
    return {};
  });
  {
    std::lock_guard lock(mu);
    s->Handle(R"({"op":"download_open","id":1,"path":"C:\\Users\\a"})", false, 1);
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return gone; }));
  }
  ASSERT_TRUE(threadsBackTo(running));
  EXPECT_EQ(base::UnjoinedThreads(), before + 1);
  SessionPtr next = host.NewSession([](const Value&, std::uint64_t) -> base::Error { return {}; });
  EXPECT_EQ(base::UnjoinedThreads(), before);
  // Its transfer went as its worker ended.
  EXPECT_EQ(fake->OpenFiles(), 0);
  next.reset();
  host.Reaper->Join();
}

// The owner lets go while the transfers of a technician who stayed away are
// being dropped on a disk that does not answer: as with a step on that disk,
// the release does not wait for it, and the session ends once the disk does.
TEST(SessionTest, LettingGoDoesNotWaitForAnAbandonedTransferOnAHungDisk) {
  sessionRig rig;
  const Value u =
      rig.call(R"({"op":"upload_open","id":1,"folder":"C:\\Users\\bob","name":"u","size":9,"overwrite":false})");
  ASSERT_TRUE(ok(u));
  ASSERT_EQ(rig.fake->TempFiles().size(), 1u);
  latch disk;
  rig.fake->OnDiscard = [&] { disk.enter(); };
  EXPECT_FALSE(rig.session().TechnicianGone());
  passTime(rig, kAbandoned);
  disk.waitInside(1);
  base::Latch released;
  base::Thread owner("owner", [&] {
    rig.s.reset();
    released.Set();
  });
  // The bound is only against a hang: the release is waited for, not timed.
  base::Timer hang(base::RealClock(), std::chrono::seconds(60));
  EXPECT_EQ(base::Select({base::LatchCase(released), base::TimerCase(hang)}), 0u) << "the release waits for the disk";
  disk.release();
  owner.Join();
  rig.reaper->Join();
  EXPECT_TRUE(rig.fake->TempFiles().empty());
  EXPECT_EQ(rig.fake->OpenFiles(), 0);
}

// An area whose end waits for the test, to hold a reaper's join inside the end
// of a session it collected.
struct heldEndArea final : Area {
  explicit heldEndArea(latch& end) : end(end) {}
  ~heldEndArea() override { end.enter(); }
  std::optional<Lane> LaneOf(std::string_view) const override { return std::nullopt; }
  std::optional<Value> Handle(const Request&, bool, std::uint64_t) override { return std::nullopt; }
  latch& end;
};

// A session let go of while busy falls quiet while the reaper's join is looking
// at the others (here: ending one that was quiet before): the join looks again,
// and it ends in that join, with nothing else happening.
TEST(SessionTest, TheReapersJoinLooksAgainAtASessionThatFellQuietMeanwhile) {
  const auto noEmit = [](const Value&, std::uint64_t) -> base::Error { return {}; };
  auto fakeA = std::make_shared<FakeFileSystem>();
  Host hostA = reapedHost(fakeA);
  latch diskA;
  fakeA->OnDrives = [&] { diskA.enter(); };
  auto tokenA = std::make_shared<int>(0);
  const std::weak_ptr<int> aAlive = tokenA;
  SessionPtr a = hostA.NewSession([tokenA](const Value&, std::uint64_t) -> base::Error { return {}; });
  tokenA.reset();
  a->Handle(R"({"op":"drives","id":1})", false, 1);
  diskA.waitInside(1);
  a.reset();

  auto fakeC = std::make_shared<FakeFileSystem>();
  Host hostC = reapedHost(fakeC);
  hostC.Reaper = hostA.Reaper;
  latch diskC, endC;
  fakeC->OnDrives = [&] { diskC.enter(); };
  hostC.Areas.push_back([&](SessionState&) { return std::make_unique<heldEndArea>(endC); });
  SessionPtr c = hostC.NewSession(noEmit);
  c->Handle(R"({"op":"drives","id":1})", false, 1);
  diskC.waitInside(1);
  c.reset();
  const int running = base::RunningThreads();
  diskC.release();
  ASSERT_TRUE(threadsBackTo(running - 1));  // C is quiet, A still busy

  base::Thread joiner("join", [&] { hostA.Reaper->Join(); });
  endC.waitInside(1);  // the join has looked at A and is ending C
  diskA.release();
  const bool quiet = threadsBackTo(running - 1);  // A fell quiet meanwhile (the join runs)
  endC.release();
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(eventually([&] { return aAlive.expired(); })) << "the join did not look again";
  if (!aAlive.expired()) {
    // The next session made collects it, and the join can return.
    SessionPtr next = hostA.NewSession(noEmit);
    next.reset();
  }
  joiner.Join();
  EXPECT_TRUE(aAlive.expired());
}

}  // namespace
}  // namespace fernlight::remotetools
