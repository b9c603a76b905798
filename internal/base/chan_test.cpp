#include "internal/base/chan.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace fernlight::base {
namespace {

TEST(Chan, BoundedFifoWithNonBlockingEnds) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.Cap(), 2u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full: dropped, never blocks
  EXPECT_EQ(ch.Len(), 2u);
  std::optional<int> v;
  EXPECT_EQ(ch.TryRecv(v), RecvState::kValue);
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(ch.TrySend(4));
  ch.Close();
  ch.Close();
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.TrySend(5));
  EXPECT_EQ(ch.TryRecv(v), RecvState::kValue);  // queued values outlive the close
  EXPECT_EQ(v, 2);
  auto r = ch.Recv(Context());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 4);
  r = ch.Recv(Context());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());  // closed and drained
  EXPECT_EQ(ch.TryRecv(v), RecvState::kClosed);
  EXPECT_TRUE(ch.Send(Context(), 6).Is(ErrChanClosed));

  Chan<int> empty(0);  // counts as one slot
  EXPECT_EQ(empty.Cap(), 1u);
  EXPECT_EQ(empty.TryRecv(v), RecvState::kEmpty);
}

TEST(Chan, AnEndedContextWinsOverAWaitingValue) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auto r = ch.Recv(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
  EXPECT_TRUE(Chan<int>(1).Send(ctx, 2).Is(ErrCanceled));
  EXPECT_EQ(ch.Len(), 1u);
}

TEST(Chan, MoveOnlyValues) {
  Chan<std::unique_ptr<int>> ch(1);
  ASSERT_TRUE(ch.TrySend(std::make_unique<int>(7)));
  auto r = ch.Recv(Context());
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(***r, 7);
}

// A producer faster than the consumer blocks on the full queue and loses nothing.
TEST(Chan, BlockingSendAndRecvAcrossThreads) {
  Chan<int> ch(4);
  constexpr int kCount = 5000;
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) ASSERT_FALSE(ch.Send(Context(), i));
    ch.Close();
  });
  int next = 0;
  for (;;) {
    auto r = ch.Recv(Context());
    ASSERT_TRUE(r);
    if (!r->has_value()) break;
    EXPECT_EQ(**r, next++);
  }
  producer.join();
  EXPECT_EQ(next, kCount);
}

TEST(Chan, BlockedSendEndsWithCloseOrCancel) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(0));
  auto [ctx, cancel] = WithCancel(Context());
  Error closedErr, cancelErr;
  std::thread a([&] { closedErr = ch.Send(Context(), 1); });
  std::thread b([&, ctx] { cancelErr = ch.Send(ctx, 2); });
  cancel();
  b.join();
  EXPECT_TRUE(cancelErr.Is(ErrCanceled));
  ch.Close();
  a.join();
  EXPECT_TRUE(closedErr.Is(ErrChanClosed));
}

TEST(Chan, BlockedRecvEndsWithCancel) {
  Chan<int> ch(1);
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([cancel] { cancel(); });
  auto r = ch.Recv(ctx);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
}

}  // namespace
}  // namespace fernlight::base
