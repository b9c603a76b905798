#include "internal/webrtc/peer/peer_connection.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <stdexcept>
#include <vector>

#include "internal/base/select.h"
#include "internal/base/thread.h"
#include "internal/webrtc/core/fake_offerer.h"
#include "internal/webrtc/rtp/rtp_packet.h"

namespace fernlight::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::FakeOfferer;
using testing::FakeOffererOptions;

// Waits for the latch within a safety limit for a broken test.
bool waitFor(const base::Latch& l, base::Duration limit = 20s) {
  base::Timer t(base::RealClock(), limit);
  return base::Select({base::LatchCase(l), base::TimerCase(t)}) == 0;
}

// A connection with a video track answering the in-process offerer. handlers
// sets the handlers on the connection before the offer; the offerer outlives
// the connection.
struct connected {
  std::unique_ptr<FakeOfferer> offerer;
  std::unique_ptr<PeerConnection> pc;
  std::optional<LocalTrack> track;

  template <class Handlers>
  explicit connected(Handlers handlers, base::Logger log = {}, FakeOffererOptions options = {},
                     std::vector<IceServer> iceServers = {}) {
    auto o = FakeOfferer::Create(options);
    EXPECT_TRUE(o.has_value()) << o.error().Text();
    if (!o) return;
    offerer = std::move(*o);
    PeerConnectionConfig cfg;
    cfg.host_addresses = std::vector<std::string>{"127.0.0.1"};
    cfg.log = log;
    cfg.ice_servers = std::move(iceServers);
    auto made = PeerConnection::Create(std::move(cfg));
    EXPECT_TRUE(made.has_value()) << made.error().Text();
    if (!made) return;
    pc = std::move(*made);
    FakeOfferer* off = offerer.get();
    pc->OnLocalCandidate([off](std::optional<IceCandidateInit> c) { off->AddCandidate(c ? c->candidate : ""); });
    handlers(*pc);
    EXPECT_FALSE(pc->SetRemoteOffer(offerer->Offer()));
    base::Result<LocalTrack> t = pc->AddTrack(TrackKind::kVideo, "screen", "vor-screen");
    EXPECT_TRUE(t.has_value()) << t.error().Text();
    if (t) track = std::move(*t);
    base::Result<std::string> answer = pc->CreateAnswer();
    EXPECT_TRUE(answer.has_value()) << answer.error().Text();
    if (answer) {
      EXPECT_FALSE(offerer->SetAnswer(*answer));
    }
  }
};

// The last owner lets go inside one of the connection's own handlers, while its
// network thread is busy: the release finishes there, the handler goes on with
// its own state, and nothing of the connection is touched afterwards (the
// sanitizer's part).
TEST(PeerConnectionRelease, FromItsOwnHandler) {
  enum class where { kConnected, kChannel, kMessage };
  for (where w : {where::kConnected, where::kChannel, where::kMessage}) {
    SCOPED_TRACE(int(w));
    auto owner = std::make_shared<std::unique_ptr<PeerConnection>>();
    base::Latch owned, released;
    std::atomic<int> afterwards{0};
    // The connection can come up before the test has handed it to its owner (on a
    // busy machine it did): the handler lets go only of a connection that has one.
    auto release = [owner, &owned, &released, &afterwards] {
      owned.Wait();
      owner->reset();
      afterwards.fetch_add(1);  // the handler's own work after the release
      released.Set();
    };
    connected c([&](PeerConnection& pc) {
      pc.OnStateChange([release, w](PeerConnectionState s) {
        if (w == where::kConnected && s == PeerConnectionState::kConnected) release();
      });
      pc.OnDataChannel([release, w](DataChannel dc) {
        if (w == where::kChannel) return release();
        dc.OnMessage([release](std::span<const std::uint8_t>, bool) { release(); });
      });
    });
    ASSERT_TRUE(c.pc);
    *owner = std::move(c.pc);
    owned.Set();
    if (w == where::kMessage) c.offerer->SendText("bye");
    ASSERT_TRUE(waitFor(released)) << c.offerer->Failure();
    EXPECT_EQ(afterwards.load(), 1);
    EXPECT_FALSE(*owner);
  }
}

// An owner that destroys the connection while a handler has just closed it waits
// for that handler to return: the handler may still use what the owner frees.
TEST(PeerConnectionRelease, OwnerWaitsForTheHandlerThatClosedIt) {
  PeerConnection* raw = nullptr;
  base::Latch closedInHandler, ownerReturned, goOn, handlerDone;
  std::atomic<bool> ownerReturnedFirst{false};
  connected c([&](PeerConnection& pc) {
    raw = &pc;
    pc.OnStateChange([&](PeerConnectionState s) {
      if (s != PeerConnectionState::kConnected) return;
      raw->Close();
      closedInHandler.Set();
      base::Select({base::LatchCase(ownerReturned), base::LatchCase(goOn)});
      ownerReturnedFirst = ownerReturned.IsSet();
      handlerDone.Set();
    });
  });
  ASSERT_TRUE(c.pc);
  ASSERT_TRUE(waitFor(closedInHandler)) << c.offerer->Failure();
  base::Thread owner("owner", [&] {
    c.pc.reset();
    ownerReturned.Set();
  });
  // A release that waits, as it must, never returns while the handler blocks;
  // this grace only gives a faulty one the time to return early.
  waitFor(ownerReturned, 200ms);
  goOn.Set();
  owner.Join();
  ASSERT_TRUE(waitFor(handlerDone));
  EXPECT_FALSE(ownerReturnedFirst.load()) << "the owner's release returned while its handler still ran";
}

// What a handler throws is logged as an error, and the handlers after it still run.
TEST(PeerConnectionHandlers, ThrowingHandlerIsLoggedAndTheNextOnesRun) {
  auto out = std::make_shared<base::MemoryLogWriter>();
  base::Latch connectedSeen;
  connected c(
      [&](PeerConnection& pc) {
        pc.OnStateChange([&](PeerConnectionState s) {
          if (s == PeerConnectionState::kConnecting) throw std::runtime_error("handler broke");
          if (s == PeerConnectionState::kConnected) connectedSeen.Set();
        });
      },
      base::Logger::Text(out));
  ASSERT_TRUE(c.pc);
  ASSERT_TRUE(waitFor(connectedSeen)) << c.offerer->Failure();
  c.pc.reset();
  int errors = 0;
  for (const std::string& r : out->Records()) {
    if (r.find("level=ERROR") != std::string::npos && r.find("handler broke") != std::string::npos) ++errors;
  }
  EXPECT_EQ(errors, 1);
}

// What the video track writes reaches the viewer's end and unprotects there,
// with the data channel beside it in the bundle and without it.
TEST(PeerConnectionMedia, TrackRtpUnprotectsAtTheViewer) {
  for (bool dataChannel : {true, false}) {
    SCOPED_TRACE(dataChannel);
    base::Latch up;
    connected c(
        [&](PeerConnection& pc) {
          pc.OnStateChange([&](PeerConnectionState s) {
            if (s == PeerConnectionState::kConnected) up.Set();
          });
        },
        {}, {.data_channel = dataChannel});
    ASSERT_TRUE(c.pc && c.track);
    ASSERT_TRUE(waitFor(up)) << c.offerer->Failure();
    ASSERT_TRUE(c.offerer->WaitConnected()) << c.offerer->Failure();
    EXPECT_TRUE(c.offerer->Profile().has_value());
    const std::vector<std::uint8_t> payload(300, 0x5A);
    constexpr std::uint64_t kPackets = 20;
    for (std::uint16_t seq = 0; seq < kPackets; ++seq) {
      ASSERT_FALSE(c.track->WriteRtp(seq, 3000u * (seq / 4), seq % 4 == 3, payload));
    }
    ASSERT_TRUE(c.offerer->WaitRtpReceived(kPackets, 20s)) << c.offerer->Failure();
    const FakeOfferer::RtpCounts rx = c.offerer->ReceivedRtp();
    EXPECT_EQ(rx.packets, kPackets);
    EXPECT_GT(rx.bytes, kPackets * (12 + payload.size()));  // header, payload and the SRTP tag
    EXPECT_EQ(rx.rejected, 0u);
    EXPECT_EQ(c.offerer->WaitChannelOpen(dataChannel ? 20s : 0ms), dataChannel);
  }
}

// The batches the network thread has sent come back to the writer for the next
// access units. With the writer ahead of the network thread, packets of every
// size reach the viewer each with its own payload: none carries bytes of a batch's
// earlier access unit, and a recycled batch sends only what was added to it.
TEST(PeerConnectionMedia, RecycledBatchesCarryEachPacketAsWritten) {
  std::mutex mu;
  std::map<std::uint16_t, std::vector<std::uint8_t>> got;
  std::uint64_t twice = 0;
  FakeOffererOptions options;
  options.data_channel = false;
  options.on_rtp_packet = [&](ByteView packet) {
    base::Result<RtpPacket> rtp = ParseRtp(packet);
    if (!rtp) return;
    std::lock_guard lock(mu);
    if (!got.emplace(rtp->sequence_number, std::vector<std::uint8_t>(rtp->payload.begin(), rtp->payload.end()))
             .second) {
      ++twice;
    }
  };
  base::Latch up;
  connected c(
      [&](PeerConnection& pc) {
        pc.OnStateChange([&](PeerConnectionState s) {
          if (s == PeerConnectionState::kConnected) up.Set();
        });
      },
      {}, options);
  ASSERT_TRUE(c.pc && c.track);
  ASSERT_TRUE(waitFor(up)) << c.offerer->Failure();
  ASSERT_TRUE(c.offerer->WaitConnected()) << c.offerer->Failure();
  const auto payload = [](std::uint16_t seq) {
    return std::vector<std::uint8_t>(1 + (seq * 397u) % 1200, static_cast<std::uint8_t>(seq * 13 + 1));
  };
  // Rounds small enough for the viewer's socket to hold one whole.
  constexpr int kRounds = 24, kUnits = 4, kPerUnit = 8;
  std::uint16_t seq = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int unit = 0; unit < kUnits; ++unit) {
      RtpBatch batch = c.track->NewBatch();
      // Every other unit small: a batch that held a large one is reused for less.
      const int packets = unit % 2 ? 2 : kPerUnit;
      for (int k = 0; k < packets; ++k, ++seq) batch.Add(seq, 3000u * round, k == packets - 1, payload(seq));
      ASSERT_FALSE(c.track->WriteRtpBatch(std::move(batch)));
    }
    ASSERT_TRUE(c.offerer->WaitRtpReceived(seq, 20s)) << c.offerer->Failure();
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(twice, 0u);
  ASSERT_EQ(got.size(), seq);
  for (std::uint16_t s = 0; s < seq; ++s) EXPECT_EQ(got[s], payload(s)) << s;
  EXPECT_EQ(c.offerer->ReceivedRtp().rejected, 0u);
}

// The viewer's texts and binary messages reach the connection's channel in the
// order sent, each with its kind.
TEST(PeerConnectionChannels, ViewerMessagesArriveInOrderWithTheirKind) {
  struct message {
    std::vector<std::uint8_t> data;
    bool text = false;
    bool operator==(const message&) const = default;
  };
  std::mutex mu;
  std::vector<message> got;
  base::Latch all;
  const std::vector<message> sent = {{{'o', 'n', 'e'}, true},
                                     {{0, 1, 2, 0xFF}, false},
                                     {{'t', 'w', 'o'}, true},
                                     {std::vector<std::uint8_t>(40000, 7), false}};
  connected c([&](PeerConnection& pc) {
    pc.OnDataChannel([&](DataChannel dc) {
      dc.OnMessage([&](std::span<const std::uint8_t> data, bool isText) {
        std::lock_guard lock(mu);
        got.push_back({{data.begin(), data.end()}, isText});
        if (got.size() == sent.size()) all.Set();
      });
    });
  });
  ASSERT_TRUE(c.pc);
  ASSERT_TRUE(c.offerer->WaitChannelOpen()) << c.offerer->Failure();
  for (const message& m : sent) {
    if (m.text) {
      c.offerer->SendText(std::string(m.data.begin(), m.data.end()));
    } else {
      c.offerer->SendBinary(m.data);
    }
  }
  ASSERT_TRUE(waitFor(all)) << c.offerer->Failure();
  std::lock_guard lock(mu);
  EXPECT_TRUE(got == sent);
}

// The drain's callback runs once the viewer has acknowledged what was sent (on
// loopback that may be before the call: then at once), and the drain counts it.
TEST(PeerConnectionChannels, TheDrainEndsWithTheViewersAcknowledgement) {
  constexpr std::size_t kMessage = 100'000;
  std::atomic<std::size_t> got{0};
  base::Latch arrived, opened, drained, again;
  std::mutex mu;
  std::optional<DataChannel> channel;
  FakeOffererOptions options;
  options.on_message = [&](ByteView data, bool) {
    if ((got += data.size()) >= kMessage) arrived.Set();
  };
  connected c(
      [&](PeerConnection& pc) {
        pc.OnDataChannel([&](DataChannel dc) {
          dc.OnOpen([&] { opened.Set(); });
          std::lock_guard lock(mu);
          channel = dc;
        });
      },
      {}, options);
  ASSERT_TRUE(c.pc);
  ASSERT_TRUE(c.offerer->WaitChannelOpen()) << c.offerer->Failure();
  ASSERT_TRUE(waitFor(opened));
  std::optional<DataChannel> dc;
  {
    std::lock_guard lock(mu);
    dc = channel;
  }
  ASSERT_TRUE(dc);
  const SctpDrain before = dc->Drain();
  ASSERT_FALSE(dc->Send(std::vector<std::uint8_t>(kMessage, 9), false));
  dc->OnDrain(1, [&] { drained.Set(); });
  ASSERT_TRUE(waitFor(drained));
  ASSERT_TRUE(waitFor(arrived));
  const SctpDrain d = dc->Drain();
  EXPECT_EQ(d.waiting, 0u);
  EXPECT_GE(d.acknowledged - before.acknowledged, kMessage);
  EXPECT_GT(d.busy, before.busy);
  dc->OnDrain(1, [&] { again.Set(); });
  EXPECT_TRUE(waitFor(again)) << "nothing waits: at once";
}

// A log that holds the thread writing a record with the given text until it is
// released: the network thread's, for a record it writes at a time the test
// chooses.
class holdingLog final : public base::LogWriter {
 public:
  explicit holdingLog(std::string text) : text_(std::move(text)) {}
  base::Error Write(std::string_view record) override {
    if (record.find(text_) != std::string_view::npos) {
      held.Set();
      release.Wait();
    }
    return {};
  }
  base::Latch held, release;

 private:
  const std::string text_;
};

// What a send has posted and the network thread has not run yet waits: the
// drain counts it, and its call-back does not run at a look of the network
// thread's between the send and its arrival there. The network thread is held
// in the record of a TURN connection's end, which the test brings about by
// closing the connection of a TURN server that never answers; the viewer's
// thread is held too, so that nothing is acknowledged meanwhile.
TEST(PeerConnectionChannels, WhatIsOnItsWayToTheNetworkThreadWaits) {
  namespace asio = boost::asio;
  constexpr std::size_t kMessage = 100'000;
  asio::io_context io;
  asio::ip::tcp::acceptor turn(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket turnConn(io);
  auto log = std::make_shared<holdingLog>("TURN connection ended");
  std::atomic<std::size_t> got{0};
  base::Latch opened, viewerHeld, viewerGo, arrived, early, flushed, drained;
  std::mutex mu;
  std::optional<DataChannel> channel;
  FakeOffererOptions options;
  options.on_message = [&](ByteView data, bool text) {
    if (text && std::string_view(reinterpret_cast<const char*>(data.data()), data.size()) == "hold") {
      viewerHeld.Set();
      viewerGo.Wait();
      return;
    }
    if ((got += data.size()) >= kMessage) arrived.Set();
  };
  const std::string url = "turn:127.0.0.1:" + std::to_string(turn.local_endpoint().port()) + "?transport=tcp";
  connected c(
      [&](PeerConnection& pc) {
        pc.OnDataChannel([&](DataChannel dc) {
          dc.OnOpen([&] { opened.Set(); });
          std::lock_guard lock(mu);
          channel = dc;
        });
      },
      base::Logger::Text(log), options, {IceServer{{url}, "user", "secret"}});
  // Whatever fails, neither thread stays held when the connection goes.
  struct releaser {
    holdingLog& log;
    base::Latch& viewer;
    ~releaser() {
      log.release.Set();
      viewer.Set();
    }
  } releaseAll{*log, viewerGo};
  ASSERT_TRUE(c.pc);
  bool accepted = false;
  turn.async_accept(turnConn, [&](boost::system::error_code ec) { accepted = !ec; });
  io.run_for(20s);
  ASSERT_TRUE(accepted) << "the TURN server was not reached";
  ASSERT_TRUE(c.offerer->WaitChannelOpen()) << c.offerer->Failure();
  ASSERT_TRUE(waitFor(opened));
  std::optional<DataChannel> dc;
  {
    std::lock_guard lock(mu);
    dc = channel;
  }
  ASSERT_TRUE(dc);
  ASSERT_FALSE(dc->Send(std::vector<std::uint8_t>{'h', 'o', 'l', 'd'}, true));
  ASSERT_TRUE(waitFor(viewerHeld));
  boost::system::error_code ignored;
  turnConn.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  turnConn.close(ignored);
  ASSERT_TRUE(waitFor(log->held)) << "the TURN connection's end was not logged";

  const SctpDrain before = dc->Drain();
  ASSERT_FALSE(dc->Send(std::vector<std::uint8_t>(kMessage, 9), false));
  EXPECT_GE(dc->Drain().waiting, before.waiting + kMessage) << "on its way to the network thread";
  dc->OnDrain(before.waiting + 1, [&] { early.Set(); });
  log->release.Set();
  // Every look of the network thread's since has run (a call waits for it), then
  // every call-back it dispatched (one dispatched now runs after them).
  base::Ignore(c.pc->AddRemoteCandidate(IceCandidateInit{"candidate:not a candidate", "0", 0}),
               "a candidate sent only for the call's wait");
  dc->OnDrain(std::numeric_limits<std::size_t>::max(), [&] { flushed.Set(); });
  ASSERT_TRUE(waitFor(flushed));
  EXPECT_FALSE(early.IsSet()) << "the drain's call-back ran between the send and its arrival at the network thread";

  viewerGo.Set();
  dc->OnDrain(1, [&] { drained.Set(); });
  ASSERT_TRUE(waitFor(drained));
  ASSERT_TRUE(waitFor(arrived));
  const SctpDrain d = dc->Drain();
  EXPECT_EQ(d.waiting, 0u);
  EXPECT_GE(d.acknowledged - before.acknowledged, kMessage);
}

}  // namespace
}  // namespace fernlight::webrtc
