#include "internal/webrtc/sctp/sctp_association.h"

// Without this, usrsctp's header spells the fixed-width integers as macros for Windows.
#define SCTP_STDINT_INCLUDE <stdint.h>
#include <usrsctp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/event_recorder.h"
#include "internal/webrtc/sctp/fake_sctp_link.h"

namespace fernlight::webrtc {
namespace {

using testing::FakeNow;
using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

// Events one end reported, drained as the test goes.
using Recorder = base::EventRecorder<SctpEvent>;

Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

// Two associations wired to each other.
class Pair {
 public:
  explicit Pair(SctpOptions oa = {}, SctpOptions ob = {}) {
    auto ra = SctpAssociation::Create(oa, link.SinkOfA());
    auto rb = SctpAssociation::Create(ob, link.SinkOfB());
    EXPECT_TRUE(ra.has_value()) << (ra ? "" : ra.error().Text());
    EXPECT_TRUE(rb.has_value()) << (rb ? "" : rb.error().Text());
    a = std::move(*ra);
    b = std::move(*rb);
    link.a = a.get();
    link.b = b.get();
  }

  bool Connect() {
    EXPECT_FALSE(a->Start(*link.now));
    EXPECT_FALSE(b->Start(*link.now));
    return RunUntil([&] { return a->connected() && b->connected(); });
  }

  template <class Pred>
  bool RunUntil(Pred done, base::Duration limit = std::chrono::seconds(10)) {
    return link.RunUntil(
        [&] {
          ea.Take(a.get());
          eb.Take(b.get());
          return done();
        },
        limit);
  }
  void Run(base::Duration d) {
    link.Run(d);
    ea.Take(a.get());
    eb.Take(b.get());
  }

  void DestroyA() {
    a.reset();
    link.a = nullptr;
  }
  void DestroyB() {
    b.reset();
    link.b = nullptr;
  }

  testing::FakeSctpLink<SctpAssociation> link;
  std::unique_ptr<SctpAssociation> a;
  std::unique_ptr<SctpAssociation> b;
  Recorder ea;
  Recorder eb;
};

// One usrsctp step of a slow link: what goes from a to b crosses at rate bytes
// a second (credit is what the link may still carry of this step and the ones
// before while packets wait), the acknowledgements at once.
void slowTick(Pair& p, double rate, double& credit) {
  base::MonoTime& now = *p.link.now;
  now += SctpAssociation::kTick;
  p.a->HandleTimeout(now);
  p.b->HandleTimeout(now);
  credit += rate * std::chrono::duration<double>(SctpAssociation::kTick).count();
  while (!p.link.a_to_b.empty() && credit >= double(p.link.a_to_b.front().size())) {
    credit -= double(p.link.a_to_b.front().size());
    Bytes packet = std::move(p.link.a_to_b.front());
    p.link.a_to_b.pop_front();
    p.b->HandleInput(packet);
  }
  if (p.link.a_to_b.empty()) credit = 0;
  while (!p.link.b_to_a.empty()) {
    Bytes packet = std::move(p.link.b_to_a.front());
    p.link.b_to_a.pop_front();
    p.a->HandleInput(packet);
  }
}

TEST(SctpAssociationTest, BothEndsConnectWithTheStreamsAskedFor) {
  Pair p;
  EXPECT_EQ(p.a->NextTimeout(), std::nullopt) << "nothing to time before Start";
  ASSERT_TRUE(p.Connect());
  auto ca = p.ea.All<SctpConnected>();
  auto cb = p.eb.All<SctpConnected>();
  ASSERT_EQ(ca.size(), 1u);
  ASSERT_EQ(cb.size(), 1u);
  EXPECT_EQ(ca[0].outbound_streams, kSctpStreams);
  EXPECT_EQ(ca[0].inbound_streams, kSctpStreams);
  EXPECT_EQ(cb[0].outbound_streams, kSctpStreams);
  auto due = p.a->NextTimeout();
  ASSERT_TRUE(due.has_value());
  EXPECT_LE(*due, FakeNow() + SctpAssociation::kTick);
  EXPECT_TRUE(p.a->Start(FakeNow())) << "one start only";
}

TEST(SctpAssociationTest, PeerThatNeverAnswersFailsTheAssociation) {
  Pair p;
  p.link.filter = [](auto&, bool) { return false; };
  ASSERT_FALSE(p.a->Start(FakeNow()));
  ASSERT_TRUE(p.RunUntil([&] { return p.ea.Count<SctpClosed>() > 0; }, std::chrono::minutes(10)));
  auto closed = p.ea.All<SctpClosed>();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_THAT(closed[0].reason.Text(), HasSubstr("could not be set up"));
  EXPECT_TRUE(p.a->closed());
  EXPECT_EQ(p.a->NextTimeout(), std::nullopt);
  EXPECT_THAT(p.a->Send({}, Pattern(1, 0)).Text(), HasSubstr("closed"));
}

TEST(SctpAssociationTest, MessagesArriveInOrderBothWays) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  struct Case {
    std::uint16_t stream;
    std::uint32_t ppid;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {0, 51, 1}, {0, 53, 100}, {3, 51, 1200}, {3, 53, 1500}, {7, 53, 65536}, {0, 51, 17}, {1023, 53, 4000},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SctpSendOptions o{.stream = cases[i].stream, .ppid = cases[i].ppid};
    ASSERT_FALSE(p.a->Send(o, Pattern(cases[i].size, static_cast<std::uint8_t>(i))));
    ASSERT_FALSE(p.b->Send(o, Pattern(cases[i].size, static_cast<std::uint8_t>(i + 100))));
  }
  ASSERT_TRUE(p.RunUntil(
      [&] { return p.ea.Count<SctpMessage>() == cases.size() && p.eb.Count<SctpMessage>() == cases.size(); }));
  auto at_b = p.eb.All<SctpMessage>();
  auto at_a = p.ea.All<SctpMessage>();
  // Ordered delivery is per stream; check each stream's sequence.
  for (std::uint16_t stream : {0, 1, 3, 7, 1023}) {
    std::vector<Bytes> want_b, got_b, want_a, got_a;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].stream != stream) continue;
      want_b.push_back(Pattern(cases[i].size, static_cast<std::uint8_t>(i)));
      want_a.push_back(Pattern(cases[i].size, static_cast<std::uint8_t>(i + 100)));
    }
    for (const auto& m : at_b) {
      if (m.stream == stream) got_b.push_back(m.data);
    }
    for (const auto& m : at_a) {
      if (m.stream == stream) got_a.push_back(m.data);
    }
    EXPECT_EQ(got_b, want_b) << "stream " << stream;
    EXPECT_EQ(got_a, want_a) << "stream " << stream;
  }
  for (const auto& m : at_b) {
    bool found = false;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      found |= cases[i].stream == m.stream && cases[i].ppid == m.ppid &&
               m.data == Pattern(cases[i].size, static_cast<std::uint8_t>(i));
    }
    EXPECT_TRUE(found) << "stream " << m.stream << " ppid " << m.ppid;
    EXPECT_FALSE(m.unordered);
  }
}

TEST(SctpAssociationTest, UnorderedAndPartlyReliableMessagesArrive) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  ASSERT_FALSE(p.a->Send({.stream = 2, .ppid = 53, .unordered = true}, Pattern(10, 1)));
  ASSERT_FALSE(p.a->Send({.stream = 2, .ppid = 53, .max_retransmits = 0}, Pattern(11, 2)));
  ASSERT_FALSE(p.a->Send({.stream = 2, .ppid = 53, .max_lifetime = std::chrono::milliseconds(500)}, Pattern(12, 3)));
  ASSERT_TRUE(p.RunUntil([&] { return p.eb.Count<SctpMessage>() == 3; }));
  auto got = p.eb.All<SctpMessage>();
  std::size_t unordered = 0;
  for (const auto& m : got) unordered += m.unordered;
  EXPECT_EQ(unordered, 1u);
}

TEST(SctpAssociationTest, SendRefusesWhatCannotGo) {
  Pair p(SctpOptions{.remote_max_message_size = 1000});
  EXPECT_THAT(p.a->Send({}, Pattern(1, 0)).Text(), HasSubstr("not connected"));
  ASSERT_TRUE(p.Connect());
  struct Case {
    const char* name;
    SctpSendOptions options;
    std::size_t size;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"empty", {}, 0, "empty"},
      {"stream past the count", {.stream = kSctpStreams}, 1, "out of range"},
      {"longer than the peer accepts", {}, 1001, "longer than the peer accepts (1000 bytes)"},
      {"two reliability limits", {.max_retransmits = 1, .max_lifetime = std::chrono::milliseconds(1)}, 1, "both"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(p.a->Send(c.options, Pattern(c.size, 0)).Text(), HasSubstr(c.error)) << c.name;
  }
  EXPECT_FALSE(p.a->Send({}, Pattern(1000, 0))) << "exactly the peer's maximum";
  p.Run(std::chrono::milliseconds(100));
  EXPECT_EQ(p.eb.Count<SctpMessage>(), 1u);
}

TEST(SctpAssociationTest, MessageOfTheMaximumSizeArrivesAndALongerOneIsDropped) {
  // a believes b takes anything; b takes at most its own maximum.
  Pair p(SctpOptions{.remote_max_message_size = 0}, SctpOptions{});
  ASSERT_TRUE(p.Connect());
  Bytes max = Pattern(kSctpMaxReceiveMessageSize, 9);
  ASSERT_FALSE(p.a->Send({.stream = 1, .ppid = 53}, max));
  ASSERT_FALSE(p.a->Send({.stream = 1, .ppid = 53}, Pattern(kSctpMaxReceiveMessageSize + 1, 10)));
  ASSERT_FALSE(p.a->Send({.stream = 1, .ppid = 51}, Pattern(5, 11)));
  ASSERT_TRUE(p.RunUntil([&] { return p.eb.Count<SctpMessage>() == 2; }));
  p.Run(std::chrono::seconds(1));
  auto got = p.eb.All<SctpMessage>();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, max);
  EXPECT_EQ(got[1].data, Pattern(5, 11));
  EXPECT_EQ(p.b->dropped_messages(), 1u);
}

TEST(SctpAssociationTest, MessageLongerThanTheSendBufferGoesInPieces) {
  constexpr std::size_t kBig = 3 * SctpAssociation::kSendBuffer + 123;
  Pair p(SctpOptions{.remote_max_message_size = 0}, SctpOptions{.max_receive_message_size = 4 * 1024 * 1024});
  ASSERT_TRUE(p.Connect());
  Bytes big = Pattern(kBig, 3);
  ASSERT_FALSE(p.a->Send({.stream = 5, .ppid = 53}, big));
  EXPECT_GT(p.a->BufferedAmount(5), 0u);
  ASSERT_TRUE(p.RunUntil([&] { return p.eb.Count<SctpMessage>() == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(p.eb.All<SctpMessage>()[0].data, big);
  EXPECT_EQ(p.a->BufferedAmount(5), 0u);
}

// usrsctp refusing a piece of a message for another reason than a full buffer.
// Refused whole, the message is reported and the association carries on; cut
// short after a part of it went, the message cannot be ended inside usrsctp,
// so the association ends rather than join the next message onto it: the far
// end never takes a message that was not sent as it is.
struct RefusedPiece {
  const char* what;
  int refused_piece;  // counted from 1 over the test's messages
  bool now;           // refused inside Send, not later from the queue
};

void SendWithARefusedPiece(const RefusedPiece& c) {
  int pieces = 0;
  SctpOptions oa{.remote_max_message_size = 0};
  oa.refuse_piece = [&](std::uint16_t stream, std::size_t) {
    if (stream != 5) return 0;
    return ++pieces == c.refused_piece ? ENOMEM : 0;
  };
  Pair p(oa, SctpOptions{.max_receive_message_size = 4 * 1024 * 1024});
  ASSERT_TRUE(p.Connect());
  // Pieces of a quarter of the send buffer; more than the buffer holds.
  const Bytes first = Pattern(SctpAssociation::kMinSendBuffer * 3 / 2, 1);
  const Bytes next = Pattern(1000, 2);
  const base::Error sent = p.a->Send({.stream = 5, .ppid = 53}, first);
  if (c.now) {
    ASSERT_TRUE(sent) << "a refusal is not a success";
    EXPECT_THAT(sent.Text(), HasSubstr("errno " + std::to_string(ENOMEM)));
  } else {
    ASSERT_FALSE(sent);
    ASSERT_TRUE(p.RunUntil([&] { return pieces >= c.refused_piece; }));
  }
  if (c.refused_piece == 1) {
    // The refused message is gone whole; the next one goes on its own.
    EXPECT_FALSE(p.a->closed());
    ASSERT_FALSE(p.a->Send({.stream = 5, .ppid = 53}, next));
    ASSERT_TRUE(p.RunUntil([&] { return p.eb.Count<SctpMessage>() == 1; }));
    EXPECT_EQ(p.eb.All<SctpMessage>()[0].data, next);
    return;
  }
  EXPECT_TRUE(p.a->closed());
  p.ea.Take(p.a.get());
  ASSERT_EQ(p.ea.Count<SctpClosed>(), 1u);
  EXPECT_THAT(p.ea.All<SctpClosed>()[0].reason.Text(), HasSubstr("after taking a part of it"));
  if (c.now) {
    EXPECT_THAT(sent.Text(), HasSubstr("after taking a part of it"));
  }
  EXPECT_TRUE(p.a->Send({.stream = 5, .ppid = 53}, next)) << "nothing is joined onto the broken message";
  ASSERT_TRUE(p.RunUntil([&] { return p.b->closed(); }));
  EXPECT_EQ(p.eb.Count<SctpMessage>(), 0u);
}

TEST(SctpAssociationTest, AMessageRefusedPartWayEndsTheAssociation) {
  const RefusedPiece cases[] = {
      {"the first piece", 1, true},
      {"the second piece", 2, true},
      {"a piece after the buffer was full", 6, false},
  };
  for (const RefusedPiece& c : cases) {
    SCOPED_TRACE(c.what);
    SendWithARefusedPiece(c);
  }
}

TEST(SctpAssociationTest, BufferedAmountRisesAndFalls) {
  Pair p(SctpOptions{.remote_max_message_size = 0});
  ASSERT_TRUE(p.Connect());
  constexpr std::size_t kMessage = 200 * 1024;
  constexpr int kCount = 20;  // 4000 KiB against usrsctp's 1 MiB buffer
  std::size_t last = 0;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_FALSE(p.a->Send({.stream = 4, .ppid = 53}, Pattern(kMessage, static_cast<std::uint8_t>(i))));
    EXPECT_GE(p.a->BufferedAmount(4), last);
    last = p.a->BufferedAmount(4);
  }
  EXPECT_GE(last, kCount * kMessage - SctpAssociation::kSendBuffer);
  EXPECT_EQ(p.a->BufferedAmount(5), 0u) << "other streams have nothing waiting";
  ASSERT_TRUE(p.RunUntil([&] { return p.eb.Count<SctpMessage>() == kCount; }, std::chrono::seconds(60)));
  EXPECT_EQ(p.a->BufferedAmount(4), 0u);
  auto lows = p.ea.All<SctpBufferedAmountLow>();
  ASSERT_FALSE(lows.empty());
  for (std::size_t i = 1; i < lows.size(); ++i) EXPECT_LT(lows[i].amount, lows[i - 1].amount);
  EXPECT_EQ(lows.back().amount, 0u);
  EXPECT_EQ(lows.back().stream, 4);
  auto got = p.eb.All<SctpMessage>();
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[i].data, Pattern(kMessage, static_cast<std::uint8_t>(i))) << i;
}

// Messages in buffers of the caller's: SCTP queues the buffer itself, hands out
// none that still waits (or that usrsctp still reads from), and gives a sent
// one back, empty, for the next message.
TEST(SctpAssociationTest, CallersBuffersAreQueuedAndComeBackOnceSent) {
  Pair p(SctpOptions{.remote_max_message_size = 0}, SctpOptions{.max_receive_message_size = 4 * 1024 * 1024});
  ASSERT_TRUE(p.Connect());
  EXPECT_EQ(p.a->SpareBuffer().capacity(), 0u) << "nothing sent yet";
  // Far more than usrsctp's buffer takes at once: most wait in the queue.
  constexpr std::size_t kMessage = 200 * 1024;
  constexpr int kCount = 12;
  std::vector<const std::uint8_t*> queued;
  for (int i = 0; i < kCount; ++i) {
    Bytes b = Pattern(kMessage, static_cast<std::uint8_t>(i));
    queued.push_back(b.data());
    ASSERT_FALSE(p.a->SendBuffer({.stream = 2, .ppid = 53}, std::move(b)));
  }
  ASSERT_GT(p.a->BufferedAmount(2), kMessage) << "the test needs messages that wait";
  // Whatever comes back while messages wait is none of theirs; scribbling over
  // it changes nothing that arrives.
  std::vector<Bytes> handed;
  for (int i = 0; i < 4; ++i) {
    Bytes spare = p.a->SpareBuffer();
    EXPECT_TRUE(spare.empty());
    if (spare.capacity() == 0) continue;
    const bool waiting = std::find(queued.end() - 2, queued.end(), spare.data()) != queued.end();
    EXPECT_FALSE(waiting) << "a buffer still queued was handed out";
    spare.assign(kMessage, 0xEE);
    handed.push_back(std::move(spare));
  }
  ASSERT_TRUE(p.RunUntil([&] { return p.eb.Count<SctpMessage>() == kCount; }, std::chrono::seconds(60)));
  auto got = p.eb.All<SctpMessage>();
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[i].data, Pattern(kMessage, static_cast<std::uint8_t>(i))) << i;
  // Now every buffer went, and comes back as storage for the next message.
  Bytes spare = p.a->SpareBuffer();
  EXPECT_TRUE(spare.empty());
  EXPECT_GE(spare.capacity(), kMessage);
  EXPECT_NE(std::find(queued.begin(), queued.end(), spare.data()), queued.end());
  // A message sent from the caller's bytes (copied where it waits) arrives too.
  Bytes next = Pattern(3 * SctpAssociation::kSendBuffer, 99);
  ASSERT_FALSE(p.a->Send({.stream = 2, .ppid = 53}, next));
  ASSERT_TRUE(p.RunUntil([&] { return p.eb.Count<SctpMessage>() == kCount + 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(p.eb.All<SctpMessage>().back().data, next);
}

// On a 3 Mbit/s link (what goes from a to b crosses at 375,000 bytes a second,
// the acknowledgements at once), kept busy with 50 KB messages: what usrsctp
// holds beyond our own queue shrinks to a fraction of a second of the link,
// where a full 1 MiB would hold each message back by nearly three seconds,
// and the link stays busy.
TEST(SctpAssociationTest, OnASlowLinkLittleWaitsInsideUsrsctp) {
  Pair p(SctpOptions{.remote_max_message_size = 0});
  ASSERT_TRUE(p.Connect());
  constexpr double kRate = 375'000;
  constexpr std::size_t kMessage = 50'000;
  base::MonoTime& now = *p.link.now;
  double credit = 0;
  std::vector<base::MonoTime> sentAt;
  std::vector<double> ahead;  // seconds of our own queue in front of each
  base::Duration worst{0};
  std::size_t arrived = 0, arrivedLate = 0;
  const base::MonoTime start = now;
  for (int tick = 0; tick < 1500; ++tick) {
    while (p.a->BufferedAmount(1) < 2 * kMessage) {
      Bytes m = Pattern(kMessage, 1);
      const auto index = static_cast<std::uint32_t>(sentAt.size());
      std::memcpy(m.data(), &index, sizeof index);
      ahead.push_back(double(p.a->BufferedAmount(1)) / kRate);
      sentAt.push_back(now);
      ASSERT_FALSE(p.a->Send({.stream = 1, .ppid = 53}, m));
    }
    slowTick(p, kRate, credit);
    p.eb.Take(p.b.get());
    for (const auto& m : p.eb.All<SctpMessage>()) {
      std::uint32_t index = 0;
      std::memcpy(&index, m.data.data(), sizeof index);
      ++arrived;
      if (now - start < std::chrono::seconds(5)) continue;
      ++arrivedLate;
      // Beyond crossing the link itself and the queue in front of it.
      const auto inside =
          now - sentAt[index] -
          std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(ahead[index] + kMessage / kRate));
      worst = std::max(worst, inside);
    }
    p.eb = {};
  }
  EXPECT_GE(arrivedLate, 50u);
  EXPECT_LE(worst, std::chrono::milliseconds(400)) << "held inside usrsctp";
  EXPECT_LE(p.a->send_buffer(), 2 * SctpAssociation::kMinSendBuffer);
  EXPECT_GE(double(arrived * kMessage), 0.8 * kRate * 15) << "the link stayed busy";
}

// The drain counts what the far end has acknowledged: a 100 KB message on an
// idle 3 Mbit/s link (as above) waits, in our queue or inside usrsctp, until
// its last byte is acknowledged, long after our own queue ran empty, and the
// time it waited is its time on the link (its end is acknowledged at once,
// not after the far end's delayed-acknowledgement timer).
TEST(SctpAssociationTest, TheDrainIsWhatTheFarEndAcknowledged) {
  Pair p(SctpOptions{.remote_max_message_size = 0});
  ASSERT_TRUE(p.Connect());
  base::MonoTime& now = *p.link.now;
  const SctpDrain before = p.a->Drain(now);
  EXPECT_EQ(before.waiting, 0u);
  constexpr double kRate = 375'000;
  constexpr std::size_t kMessage = 100'000;
  ASSERT_FALSE(p.a->Send({.stream = 1, .ppid = 53}, Pattern(kMessage, 3)));
  EXPECT_EQ(p.a->Drain(now).waiting, kMessage);
  double credit = 0;
  std::optional<base::MonoTime> queueEmpty, arrived;
  SctpDrain d;
  for (int tick = 0; tick < 200; ++tick) {
    slowTick(p, kRate, credit);
    p.eb.Take(p.b.get());
    if (!arrived && p.eb.Count<SctpMessage>() == 1) arrived = now;
    d = p.a->Drain(now);
    if (!queueEmpty && p.a->BufferedAmount(1) == 0) queueEmpty = now;
    EXPECT_GE(d.acknowledged, before.acknowledged);
    EXPECT_LE(d.acknowledged - before.acknowledged + d.waiting, kMessage) << "tick " << tick;
    if (d.waiting == 0) break;
  }
  ASSERT_TRUE(arrived && queueEmpty);
  EXPECT_EQ(d.waiting, 0u);
  EXPECT_EQ(d.acknowledged - before.acknowledged, kMessage);
  EXPECT_LT(*queueEmpty, *arrived) << "usrsctp held the rest of it";
  const base::Duration busy = d.busy - before.busy;
  EXPECT_GE(busy, std::chrono::milliseconds(250)) << "100 KB take 267 ms at 3 Mbit/s";
  EXPECT_LE(busy, std::chrono::milliseconds(330));
}

// A slow link with a round trip: what goes from a to b crosses at rate bytes
// a second and arrives half a round trip later, the acknowledgements take the
// other half back.
class roundTripLink {
 public:
  roundTripLink(double rate, base::Duration roundTrip) : rate_(rate), half_(roundTrip / 2) {}
  void tick(Pair& p) {
    base::MonoTime& now = *p.link.now;
    now += SctpAssociation::kTick;
    p.a->HandleTimeout(now);
    p.b->HandleTimeout(now);
    credit_ += rate_ * std::chrono::duration<double>(SctpAssociation::kTick).count();
    while (!p.link.a_to_b.empty() && credit_ >= double(p.link.a_to_b.front().size())) {
      credit_ -= double(p.link.a_to_b.front().size());
      toB_.push_back({now + half_, std::move(p.link.a_to_b.front())});
      p.link.a_to_b.pop_front();
    }
    if (p.link.a_to_b.empty()) credit_ = 0;
    while (!p.link.b_to_a.empty()) {
      toA_.push_back({now + half_, std::move(p.link.b_to_a.front())});
      p.link.b_to_a.pop_front();
    }
    for (; !toB_.empty() && toB_.front().first <= now; toB_.pop_front()) p.b->HandleInput(toB_.front().second);
    for (; !toA_.empty() && toA_.front().first <= now; toA_.pop_front()) p.a->HandleInput(toA_.front().second);
  }

 private:
  const double rate_;
  const base::Duration half_;
  double credit_ = 0;
  std::deque<std::pair<base::MonoTime, Bytes>> toB_, toA_;
};

// The link's busy time is its work, not the small texts' waiting: 30-byte
// texts every 20 ms on a 3 Mbit/s link with a 100 ms round trip always have
// one waiting for its acknowledgement. Beside 50 KB messages every 100 ms,
// more than the link carries, what was carried over the busy time is the
// link's rate. Beside one a second, usrsctp's own start after a quiet second
// holds the message to less than that, but the busy time is still its time
// on the link, not the texts': counted whenever anything waits, the rate
// would be the message's and the texts' over the whole second.
TEST(SctpAssociationTest, SmallTextsDoNotMakeTheLinkLookBusy) {
  constexpr double kRate = 375'000;
  for (const auto every : {std::chrono::milliseconds(100), std::chrono::milliseconds(1000)}) {
    SCOPED_TRACE(every.count());
    Pair p(SctpOptions{.remote_max_message_size = 0});
    ASSERT_TRUE(p.Connect());
    base::MonoTime& now = *p.link.now;
    roundTripLink link(kRate, std::chrono::milliseconds(100));
    const base::MonoTime start = now;
    SctpDrain first, d;
    base::Duration anything{0};  // in which anything waited, after the first look
    std::uint64_t ackedFirst = 0;
    for (int tick = 0; tick < 1000; ++tick) {
      const base::Duration t = now - start;
      if (t % std::chrono::milliseconds(20) < SctpAssociation::kTick) {
        ASSERT_FALSE(p.a->Send({.stream = 1, .ppid = 51}, Pattern(30, 2)));
      }
      if (t % every < SctpAssociation::kTick) {
        ASSERT_FALSE(p.a->Send({.stream = 1, .ppid = 53}, Pattern(50'000, 4)));
      }
      const bool waited = tick > 200 && d.waiting > 0;
      link.tick(p);
      p.eb = {};
      d = p.a->Drain(now);
      if (waited) anything += SctpAssociation::kTick;
      if (tick == 200) {
        first = d;
        ackedFirst = d.acknowledged;
      }
    }
    const double busy = std::chrono::duration<double>(d.busy - first.busy).count();
    ASSERT_GT(busy, 0);
    const double rate = double(d.carried - first.carried) / busy;
    const double naive = double(d.acknowledged - ackedFirst) / std::chrono::duration<double>(anything).count();
    if (every == std::chrono::milliseconds(100)) {
      EXPECT_NEAR(rate, kRate, 0.3 * kRate);
    } else {
      EXPECT_GE(rate, 2 * naive);
      EXPECT_LE(rate, 1.1 * kRate);
    }
  }
}

TEST(SctpAssociationTest, SmallSendsLeaveNothingBuffered) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  ASSERT_FALSE(p.a->Send({.stream = 1, .ppid = 51}, Pattern(100, 0)));
  EXPECT_EQ(p.a->BufferedAmount(1), 0u);
  p.Run(std::chrono::milliseconds(50));
  EXPECT_EQ(p.ea.Count<SctpBufferedAmountLow>(), 0u) << "the amount never rose";
}

TEST(SctpAssociationTest, StreamResetReachesThePeer) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  ASSERT_FALSE(p.a->Send({.stream = 6, .ppid = 51}, Pattern(300, 0)));
  ASSERT_FALSE(p.a->ResetStream(6));
  EXPECT_THAT(p.a->Send({.stream = 6, .ppid = 51}, Pattern(1, 0)).Text(), HasSubstr("being reset"));
  EXPECT_FALSE(p.a->Send({.stream = 7, .ppid = 51}, Pattern(1, 0))) << "other streams go on";
  ASSERT_TRUE(p.RunUntil([&] { return p.ea.Count<SctpOutgoingStreamReset>() == 1; }));
  auto done = p.ea.All<SctpOutgoingStreamReset>();
  EXPECT_EQ(done[0].stream, 6);
  EXPECT_TRUE(done[0].ok);
  auto incoming = p.eb.All<SctpIncomingStreamReset>();
  ASSERT_EQ(incoming.size(), 1u);
  EXPECT_EQ(incoming[0].stream, 6);
  EXPECT_EQ(p.eb.Count<SctpMessage>(), 2u) << "the message queued before the reset arrived";
  // The stream can be used again.
  EXPECT_FALSE(p.a->Send({.stream = 6, .ppid = 51}, Pattern(2, 0)));
  ASSERT_TRUE(p.RunUntil([&] { return p.eb.Count<SctpMessage>() == 3; }));
}

TEST(SctpAssociationTest, ResetWaitsForTheStreamsQueue) {
  Pair p(SctpOptions{.remote_max_message_size = 0}, SctpOptions{.max_receive_message_size = 300 * 1024});
  ASSERT_TRUE(p.Connect());
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(p.a->Send({.stream = 2, .ppid = 53}, Pattern(300 * 1024, 1)));
  ASSERT_GT(p.a->BufferedAmount(2), 0u);
  ASSERT_FALSE(p.a->ResetStream(2));
  ASSERT_TRUE(p.RunUntil([&] { return p.eb.Count<SctpIncomingStreamReset>() == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(p.eb.Count<SctpMessage>(), 8u) << "every queued message came before the reset";
}

TEST(SctpAssociationTest, CloseAbortsThePeer) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  p.a->Close();
  EXPECT_TRUE(p.a->closed());
  EXPECT_FALSE(p.link.a_to_b.empty()) << "the abort goes out";
  ASSERT_TRUE(p.RunUntil([&] { return p.eb.Count<SctpClosed>() == 1; }));
  EXPECT_TRUE(p.eb.All<SctpClosed>()[0].reason);
  EXPECT_TRUE(p.b->closed());
  p.a->Close();  // twice is harmless
  p.a->HandleInput(Pattern(40, 0));
  p.a->HandleTimeout(FakeNow());
}

// Teardown in either order, with packets still on their way and timers running.
class TeardownTest : public ::testing::TestWithParam<bool> {};

TEST_P(TeardownTest, EitherEndMayGoFirst) {
  bool a_first = GetParam();
  Pair p(SctpOptions{.remote_max_message_size = 0}, SctpOptions{.remote_max_message_size = 0});
  ASSERT_TRUE(p.Connect());
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(p.a->Send({.stream = 1, .ppid = 53}, Pattern(500 * 1024, 1)));
    ASSERT_FALSE(p.b->Send({.stream = 1, .ppid = 53}, Pattern(500 * 1024, 2)));
  }
  p.link.Deliver();
  if (a_first) {
    p.DestroyA();
  } else {
    p.DestroyB();
  }
  // The survivor keeps sending into nothing and retransmitting.
  p.Run(std::chrono::seconds(5));
  SctpAssociation* survivor = a_first ? p.b.get() : p.a.get();
  ASSERT_NE(survivor, nullptr);
  survivor->HandleTimeout(FakeNow());
  if (a_first) {
    p.DestroyB();
  } else {
    p.DestroyA();
  }
  p.Run(std::chrono::seconds(1));
  // usrsctp is still fine for the next pair.
  Pair q;
  ASSERT_TRUE(q.Connect());
}

INSTANTIATE_TEST_SUITE_P(Orders, TeardownTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AFirst" : "BFirst"; });

TEST(SctpAssociationTest, DestroyedBeforeStartOrBeforeConnecting) {
  { Pair p; }
  {
    Pair p;
    ASSERT_FALSE(p.a->Start(FakeNow()));
    p.link.Deliver();
    p.DestroyA();
    p.Run(std::chrono::seconds(1));
  }
}

TEST(SctpAssociationTest, ManyAssociationsOnTheSamePort) {
  std::vector<std::unique_ptr<Pair>> pairs;
  for (int i = 0; i < 4; ++i) {
    pairs.push_back(std::make_unique<Pair>());
    ASSERT_TRUE(pairs.back()->Connect());
  }
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(pairs[i]->a->Send({.ppid = 51}, Pattern(10, static_cast<std::uint8_t>(i))));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pairs[i]->RunUntil([&] { return pairs[i]->eb.Count<SctpMessage>() == 1; }));
    EXPECT_EQ(pairs[i]->eb.All<SctpMessage>()[0].data, Pattern(10, static_cast<std::uint8_t>(i)));
  }
}

void SetChecksum(Bytes& packet) {
  if (packet.size() < 12) return;
  std::memset(packet.data() + 8, 0, 4);
  std::uint32_t crc = usrsctp_crc32c(packet.data(), packet.size());
  std::memcpy(packet.data() + 8, &crc, 4);
}

// usrsctp is one for the process: the timers of one thread's association fire on
// another thread, whose packets wait in the first one's outbox.
TEST(SctpAssociationTest, AssociationsOnSeveralThreadsAtOnce) {
  constexpr int kThreads = 3;
  constexpr int kMessages = 40;
  base::MonoTime start = FakeNow();
  std::vector<base::MonoTime> ends(kThreads, start);
  std::vector<int> delivered(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      base::MonoTime now = start;
      {
        Pair p(SctpOptions{.remote_max_message_size = 0}, SctpOptions{.remote_max_message_size = 0});
        p.link.now = &now;
        if (p.Connect()) {
          for (int i = 0; i < kMessages; ++i) {
            auto payload = Pattern(static_cast<std::size_t>(1000 + 997 * i), static_cast<std::uint8_t>(t + i));
            if (p.a->Send({.stream = 1, .ppid = 53}, payload) || p.b->Send({.stream = 1, .ppid = 53}, payload)) break;
            if (i % 8 == 0) p.Run(std::chrono::milliseconds(30));
          }
          p.RunUntil([&] { return p.ea.Count<SctpMessage>() == kMessages && p.eb.Count<SctpMessage>() == kMessages; });
          auto got = p.eb.All<SctpMessage>();
          for (std::size_t i = 0; i < got.size(); ++i) {
            if (got[i].data == Pattern(1000 + 997 * i, static_cast<std::uint8_t>(t + i))) ++delivered[t];
          }
        }
        // One thread's teardown while the others' timers run.
      }
      ends[t] = now;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(delivered[t], kMessages) << "thread " << t;
  // usrsctp's clock went as far as the furthest thread.
  FakeNow() = *std::max_element(ends.begin(), ends.end());
}

// A live pair and real packets of b's, which carry the right ports and tag.
struct Victim {
  std::unique_ptr<Pair> pair;
  std::vector<Bytes> seen;
};

Victim MakeVictim() {
  Victim v;
  v.pair = std::make_unique<Pair>(SctpOptions{.remote_max_message_size = 0}, SctpOptions{.remote_max_message_size = 0});
  Pair& p = *v.pair;
  p.link.filter = [&v](Bytes& packet, bool from_a) {
    if (!from_a && v.seen.size() < 200) v.seen.push_back(packet);
    return true;
  };
  EXPECT_TRUE(p.Connect());
  EXPECT_FALSE(p.b->Send({.stream = 1, .ppid = 53}, Pattern(5000, 1)));
  EXPECT_FALSE(p.b->ResetStream(3));
  EXPECT_TRUE(p.RunUntil([&] { return p.ea.Count<SctpMessage>() == 1 && p.eb.Count<SctpOutgoingStreamReset>() == 1; }));
  p.link.filter = nullptr;
  return v;
}

TEST(SctpAssociationTest, GarbageNeverHurts) {
  Victim v = MakeVictim();
  ASSERT_FALSE(v.seen.empty());
  {
    Bytes copy = v.seen.back();
    std::uint32_t original;
    std::memcpy(&original, copy.data() + 8, 4);
    SetChecksum(copy);
    std::uint32_t recomputed;
    std::memcpy(&recomputed, copy.data() + 8, 4);
    ASSERT_EQ(recomputed, original) << "the test's checksum matches usrsctp's";
  }

  std::mt19937 rng(20240611);
  auto byte = [&] { return static_cast<std::uint8_t>(rng()); };
  int live_rounds = 0;
  int victims = 1;
  for (int round = 0; round < 4000; ++round) {
    if (v.pair->a->closed() || v.pair->b->closed()) {
      // The junk ended that association (an abort, say); go on with a new one.
      v = MakeVictim();
      ++victims;
    }
    ++live_rounds;
    const Bytes& src = v.seen[rng() % v.seen.size()];
    Bytes junk;
    switch (round % 5) {
      case 0: {  // random bytes of random length
        junk.resize(rng() % 200);
        for (auto& x : junk) x = byte();
        break;
      }
      case 1: {  // a real packet cut short, checksum fixed
        junk.assign(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(12 + rng() % (src.size() - 11)));
        SetChecksum(junk);
        break;
      }
      case 2: {  // a real packet with some chunk bytes changed, checksum fixed
        junk = src;
        for (int k = 0; k < 1 + static_cast<int>(rng() % 4) && junk.size() > 12; ++k) {
          junk[12 + rng() % (junk.size() - 12)] = byte();
        }
        SetChecksum(junk);
        break;
      }
      case 3: {  // the first chunk's length past the packet, checksum fixed
        junk = src;
        junk.resize(std::max<std::size_t>(junk.size(), 16));
        std::uint16_t len = static_cast<std::uint16_t>(4 + rng() % 2000);
        junk[14] = static_cast<std::uint8_t>(len >> 8);
        junk[15] = static_cast<std::uint8_t>(len);
        SetChecksum(junk);
        break;
      }
      case 4: {  // the real header followed by random chunks, checksum fixed
        junk.assign(src.begin(), src.begin() + 12);
        for (int c = 0; c < 1 + static_cast<int>(rng() % 3); ++c) {
          std::size_t body = rng() % 64;
          junk.push_back(byte());
          junk.push_back(byte());
          std::uint16_t len = static_cast<std::uint16_t>(4 + body);
          junk.push_back(static_cast<std::uint8_t>(len >> 8));
          junk.push_back(static_cast<std::uint8_t>(len));
          for (std::size_t i = 0; i < body; ++i) junk.push_back(byte());
          while (junk.size() % 4) junk.push_back(0);
        }
        SetChecksum(junk);
        break;
      }
    }
    v.pair->a->HandleInput(junk);
    if (round % 50 == 0) v.pair->Run(std::chrono::milliseconds(20));
  }
  v.pair->Run(std::chrono::milliseconds(200));
  EXPECT_GT(live_rounds, 3000);
  EXPECT_GT(victims, 0);
  // Whatever the junk did to the last association, it ended or still works.
  Pair& p = *v.pair;
  if (!p.a->closed() && !p.b->closed()) {
    std::size_t before = p.eb.Count<SctpMessage>();
    ASSERT_FALSE(p.a->Send({.stream = 2, .ppid = 51}, Pattern(10, 2)));
    EXPECT_TRUE(p.RunUntil([&] { return p.eb.Count<SctpMessage>() > before || p.b->closed(); }));
  }
}

TEST(SctpAssociationTest, CreateRefusesBadOptions) {
  EXPECT_FALSE(SctpAssociation::Create(SctpOptions{.local_port = 0}, nullptr).has_value());
  EXPECT_FALSE(SctpAssociation::Create(SctpOptions{.streams = 0}, nullptr).has_value());
  EXPECT_FALSE(SctpAssociation::Create(SctpOptions{.max_receive_message_size = 0}, nullptr).has_value());
}

}  // namespace
}  // namespace fernlight::webrtc
