#include <gtest/gtest.h>

#include <thread>

#include "internal/remotetools/errors.h"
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

}  // namespace
}  // namespace fernlight::remotetools
