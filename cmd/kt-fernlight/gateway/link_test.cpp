#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "cmd/kt-fernlight/gateway/gateway_link.h"
#include "internal/base/log.h"

namespace fernlight::app {
namespace {

// Hands out numbered messages as fast as the reader asks, up to limit; then it
// fails with failWith, or (when that is empty) waits for the context.
class fakeConn final : public conn {
 public:
  explicit fakeConn(int limit, base::Error failWith = {}) : limit_(limit), failWith_(std::move(failWith)) {}
  base::Error Send(const base::Context&, const contract::Value& msg) override {
    sent.push_back(encodeMessage(msg));
    return sendErr;
  }
  base::Result<serverMsg> Recv(const base::Context& ctx) override {
    int n = ++calls;
    if (n == 65) at65.Set();
    if (n > limit_) {
      if (failWith_) return base::Fail(failWith_);
      base::Select({base::DoneCase(ctx)});
      return base::Fail(ctx.Err());
    }
    serverMsg m;
    m.Type = "signal";
    m.Payload = std::to_string(n);
    return m;
  }
  void Close(std::string_view reason) override { closedWith = std::string(reason); }

  base::Error sendErr;
  std::vector<std::string> sent;
  std::string closedWith;
  base::Latch at65;
  std::atomic<int> calls{0};

 private:
  const int limit_;
  const base::Error failWith_;
};

// Every message until the queue closes, then the one error.
std::pair<std::vector<std::string>, base::Error> drain(link& l) {
  std::vector<std::string> got;
  for (;;) {
    auto m = l.msgs.Recv(base::Context());
    if (!m || !*m) break;
    got.push_back((*m)->Payload);
  }
  std::optional<base::Error> err;
  l.recvErr.TryRecv(err);
  return {got, err.value_or(base::Error())};
}

std::vector<std::string> numbers(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(std::to_string(i));
  return out;
}

TEST(Link, FullQueueHoldsTheReaderAndStopEndsIt) {
  auto c = std::make_shared<fakeConn>(1000);
  auto l = openLink(base::Context(), c);
  // The 65th message waits with the reader for room: nothing is read beyond it.
  c->at65.Wait();
  EXPECT_EQ(l->msgs.Len(), 64u);
  l->stop();
  auto [got, err] = drain(*l);
  // The held message may still find room as the queue drains (the reader's wait
  // prefers neither room nor the stop), but nothing is lost or reordered.
  EXPECT_TRUE(got == numbers(64) || got == numbers(65)) << got.size();
  EXPECT_TRUE(err.Is(base::ErrCanceled)) << err.Text();
}

TEST(Link, ReceiveErrorComesAfterTheQueuedMessages) {
  base::Error boom = base::NewError("boom");
  auto c = std::make_shared<fakeConn>(3, boom);
  auto l = openLink(base::Context(), c);
  auto [got, err] = drain(*l);
  EXPECT_EQ(got, numbers(3));
  EXPECT_EQ(err, boom);
  // Exactly one error, and the queue stays closed.
  std::optional<base::Error> again;
  EXPECT_EQ(l->recvErr.TryRecv(again), base::RecvState::kEmpty);
  EXPECT_TRUE(l->msgs.Closed());
}

TEST(Link, CallerContextEndsTheReader) {
  auto c = std::make_shared<fakeConn>(0);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto l = openLink(ctx, c);
  cancel();
  auto [got, err] = drain(*l);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(err.Is(base::ErrCanceled));
}

TEST(Link, SendAndClose) {
  auto c = std::make_shared<fakeConn>(0);
  auto l = openLink(base::Context(), c);
  auto mem = std::make_shared<base::MemoryLogWriter>();
  base::Logger log = base::Logger::Text(mem);
  l->send(base::Context(), log, chatMsg("a<b"));
  EXPECT_EQ(c->sent, std::vector<std::string>{R"({"text":"a\u003cb","type":"chat"})"});
  EXPECT_TRUE(mem->Records().empty());
  c->sendErr = base::NewError("failed to write a gateway message: broken pipe");
  l->send(base::Context(), log, endMsg("end_pressed"));
  ASSERT_EQ(mem->Records().size(), 1u);
  EXPECT_NE(
      mem->Records()[0].find(
          R"(level=WARN msg="send to the gateway failed" error="failed to write a gateway message: broken pipe")"),
      std::string::npos)
      << mem->Records()[0];
  l->close("connection lost");
  EXPECT_EQ(c->closedWith, "connection lost");
  auto [got, err] = drain(*l);
  EXPECT_TRUE(err.Is(base::ErrCanceled));
}

// A connection whose reading throws after one message.
class throwingConn final : public conn {
 public:
  base::Error Send(const base::Context&, const contract::Value&) override { return {}; }
  base::Result<serverMsg> Recv(const base::Context&) override {
    int n = ++calls;
    if (n > 1) throw std::runtime_error("decoder blew up");
    serverMsg m;
    m.Type = "signal";
    m.Payload = std::to_string(n);
    return m;
  }
  void Close(std::string_view) override {}
  std::atomic<int> calls{0};
};

TEST(Link, ReaderEndedByAnExceptionClosesTheQueueWithACause) {
  auto mem = std::make_shared<base::MemoryLogWriter>();
  auto l = openLink(base::Context(), std::make_shared<throwingConn>(), base::Logger::Text(mem));
  auto [got, err] = drain(*l);
  EXPECT_EQ(got, numbers(1));
  EXPECT_EQ(err.Text(), "the gateway reader ended unexpectedly");
  EXPECT_TRUE(l->msgs.Closed());
  l.reset();  // joins the reader, which has logged by then
  ASSERT_EQ(mem->Records().size(), 1u);
  EXPECT_NE(mem->Records()[0].find(
                R"(level=ERROR msg="thread ended by an exception" thread="gateway reader" error="decoder blew up")"),
            std::string::npos)
      << mem->Records()[0];
}

}  // namespace
}  // namespace fernlight::app
