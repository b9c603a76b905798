#include "internal/webrtc/ice/turn_client.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "internal/webrtc/ice/stun_message.h"
#include "internal/webrtc/ice/turn_stream_framer.h"

namespace fernlight::webrtc {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

const udp::endpoint kRelayed(make_address("192.0.2.10"), 50000);
const udp::endpoint kMapped(make_address("198.51.100.1"), 40000);
const udp::endpoint kPeerA(make_address("203.0.113.5"), 6000);
const udp::endpoint kPeerB(make_address("203.0.113.6"), 7000);
const udp::endpoint kPeerV6(make_address("2001:db8::9"), 8000);

// A TURN server in memory, enough of one to check the client against: long-term
// credentials with nonces, allocations, permissions, channels and relaying.
class FakeTurnServer {
 public:
  explicit FakeTurnServer(bool stream) : stream_(stream) {}

  std::string realm = "R";
  std::string nonce = "nonce-1";
  std::uint32_t lifetime = 600;
  // Authenticated requests still to be answered with 438 (and a fresh nonce).
  int stale_answers = 0;
  // Authenticated requests of a method answered with this error code instead.
  std::map<stun::Method, int> errors;

  bool allocated = false;
  std::set<address> permissions;
  std::map<std::uint16_t, udp::endpoint> channels;
  std::vector<std::pair<udp::endpoint, Bytes>> relayed;  // what went out to peers
  std::vector<stun::Message> requests;                   // every request, decoded
  std::vector<Bytes> raw_requests;
  std::vector<bool> integrity_ok;  // per request: MESSAGE-INTEGRITY checked with the long-term key

  Bytes Key() const { return stun::LongTermKey("U", realm, "P"); }

  // Bytes from the client; answers to send back.
  std::vector<Bytes> Receive(std::span<const std::uint8_t> bytes) {
    std::vector<Bytes> answers;
    if (!stream_) {
      Handle(Bytes(bytes.begin(), bytes.end()), answers);
      return answers;
    }
    framer_.Append(bytes);
    for (;;) {
      auto frame = framer_.Next();
      EXPECT_TRUE(frame) << frame.error().Text();
      if (!frame || !*frame) break;
      Handle((*frame)->bytes, answers);
    }
    return answers;
  }

  // A peer's datagram to the relayed address, as the server forwards it.
  std::optional<Bytes> FromPeer(const udp::endpoint& peer, const Bytes& data) {
    if (!permissions.contains(peer.address())) return std::nullopt;
    for (const auto& [ch, ep] : channels) {
      if (ep == peer) return stun::EncodeChannelData({ch, data}, stream_);
    }
    stun::Message m(stun::Method::kData, stun::Class::kIndication, stun::NewTransactionId());
    m.AddXorAddress(stun::attr::kXorPeerAddress, peer);
    m.AddData(data);
    return stun::Encode(m);
  }

 private:
  void Handle(const Bytes& raw, std::vector<Bytes>& answers) {
    if (stun::LooksLikeChannelData(raw)) {
      auto cd = stun::DecodeChannelData(raw);
      ASSERT_TRUE(cd) << cd.error().Text();
      auto it = channels.find(cd->channel);
      ASSERT_NE(it, channels.end()) << "ChannelData on an unbound channel";
      relayed.emplace_back(it->second, cd->data);
      return;
    }
    auto m = stun::Decode(raw);
    ASSERT_TRUE(m) << m.error().Text();
    if (m->cls == stun::Class::kIndication) {
      ASSERT_TRUE(m->Is(stun::Method::kSend, stun::Class::kIndication));
      EXPECT_FALSE(m->has_integrity);
      auto peer = m->GetXorAddress(stun::attr::kXorPeerAddress);
      auto data = m->GetData();
      ASSERT_TRUE(peer && data);
      if (permissions.contains(peer->address())) relayed.emplace_back(*peer, *data);
      return;
    }
    ASSERT_EQ(m->cls, stun::Class::kRequest);
    requests.push_back(*m);
    raw_requests.push_back(raw);
    const bool ok = m->has_integrity && stun::CheckIntegrity(raw, Key()).has_value() &&
                    m->GetString(stun::attr::kUsername).value_or("") == "U";
    integrity_ok.push_back(ok);

    stun::Message reply(static_cast<stun::Method>(m->method), stun::Class::kError, m->transaction_id);
    if (!m->has_integrity) {
      reply.AddErrorCode(401);
      reply.AddString(stun::attr::kRealm, realm);
      reply.AddString(stun::attr::kNonce, nonce);
      answers.push_back(stun::Encode(reply));
      return;
    }
    if (!ok) {
      reply.AddErrorCode(401);
      reply.AddString(stun::attr::kRealm, realm);
      reply.AddString(stun::attr::kNonce, nonce);
      answers.push_back(stun::Encode(reply));
      return;
    }
    EXPECT_EQ(m->GetString(stun::attr::kRealm).value_or(""), realm);
    if (stale_answers > 0 || m->GetString(stun::attr::kNonce).value_or("") != nonce) {
      if (stale_answers > 0) --stale_answers;
      nonce += "x";
      reply.AddErrorCode(438);
      reply.AddString(stun::attr::kRealm, realm);
      reply.AddString(stun::attr::kNonce, nonce);
      answers.push_back(stun::Encode(reply));
      return;
    }
    const auto method = static_cast<stun::Method>(m->method);
    if (auto it = errors.find(method); it != errors.end()) {
      reply.AddErrorCode(it->second);
      answers.push_back(stun::Encode(reply, stun::ByteView(Key())));
      return;
    }
    stun::Message ok_reply(method, stun::Class::kSuccess, m->transaction_id);
    switch (method) {
      case stun::Method::kAllocate:
        EXPECT_EQ(m->GetRequestedTransport().value_or(0), 17);
        allocated = true;
        ok_reply.AddXorAddress(stun::attr::kXorRelayedAddress, kRelayed);
        ok_reply.AddXorAddress(stun::attr::kXorMappedAddress, kMapped);
        ok_reply.AddUint32(stun::attr::kLifetime, lifetime);
        break;
      case stun::Method::kRefresh: {
        const std::uint32_t want = m->GetUint32(stun::attr::kLifetime).value_or(lifetime);
        if (want == 0) {
          allocated = false;
          permissions.clear();
          channels.clear();
        }
        ok_reply.AddUint32(stun::attr::kLifetime, std::min(want, lifetime));
        break;
      }
      case stun::Method::kCreatePermission: {
        auto peer = m->GetXorAddress(stun::attr::kXorPeerAddress);
        EXPECT_TRUE(peer);
        if (peer) permissions.insert(peer->address());
        break;
      }
      case stun::Method::kChannelBind: {
        auto peer = m->GetXorAddress(stun::attr::kXorPeerAddress);
        auto ch = m->GetChannelNumber();
        EXPECT_TRUE(peer && ch);
        if (peer && ch) {
          channels[*ch] = *peer;
          permissions.insert(peer->address());
        }
        break;
      }
      default: ADD_FAILURE() << "unexpected method " << m->method; return;
    }
    answers.push_back(stun::Encode(ok_reply, stun::ByteView(Key())));
  }

  bool stream_;
  TurnStreamFramer framer_;
};

// A client and the fake server joined in memory, on a fake clock.
struct Rig {
  explicit Rig(IceServerTransport transport = IceServerTransport::kUdp, std::string user = "U")
      : client(TurnClientOptions{transport, std::move(user), "P"}), server(transport != IceServerTransport::kUdp) {}

  TurnClient client;
  FakeTurnServer server;
  base::MonoTime now = base::MonoTime{} + 1000h;
  std::vector<TurnEvent> events;
  bool drop = false;                                   // lose everything sent to the server
  std::vector<std::pair<base::MonoTime, Bytes>> sent;  // everything the client sent

  void Pump() {
    for (;;) {
      auto b = client.PollTransmit();
      if (!b) break;
      sent.emplace_back(now, *b);
      if (drop) continue;
      for (const Bytes& answer : server.Receive(*b)) client.HandleInput(answer, now);
    }
    while (auto e = client.PollEvent()) events.push_back(std::move(*e));
  }

  // Runs the clock forward, handling every time-out on the way.
  void Advance(base::Duration d) {
    const base::MonoTime end = now + d;
    for (;;) {
      auto t = client.NextTimeout();
      if (!t || *t > end) break;
      now = std::max(now, *t);
      client.HandleTimeout(now);
      Pump();
    }
    now = end;
  }

  void Start() {
    client.Start(now);
    Pump();
  }

  template <class T>
  std::vector<T> Events() const {
    std::vector<T> out;
    for (const auto& e : events) {
      if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }

  std::vector<stun::Message> Requests(stun::Method method) const {
    std::vector<stun::Message> out;
    for (const auto& m : server.requests) {
      if (m.method == static_cast<std::uint16_t>(method)) out.push_back(m);
    }
    return out;
  }

  void Deliver(const udp::endpoint& peer, const Bytes& data) {
    auto b = server.FromPeer(peer, data);
    ASSERT_TRUE(b) << "the server has no permission for the peer";
    client.HandleInput(*b, now);
    Pump();
  }
};

TEST(TurnClient, AllocatesWithLongTermCredentials) {
  Rig rig;
  rig.Start();
  ASSERT_EQ(rig.server.requests.size(), 2u);
  const stun::Message& first = rig.server.requests[0];
  EXPECT_TRUE(first.Is(stun::Method::kAllocate, stun::Class::kRequest));
  EXPECT_EQ(first.GetRequestedTransport().value_or(0), 17);
  EXPECT_FALSE(first.Has(stun::attr::kUsername));
  EXPECT_FALSE(first.has_integrity);

  const stun::Message& second = rig.server.requests[1];
  EXPECT_TRUE(second.Is(stun::Method::kAllocate, stun::Class::kRequest));
  EXPECT_NE(second.transaction_id, first.transaction_id);
  EXPECT_EQ(second.GetRequestedTransport().value_or(0), 17);
  EXPECT_EQ(second.GetString(stun::attr::kUsername).value_or(""), "U");
  EXPECT_EQ(second.GetString(stun::attr::kRealm).value_or(""), "R");
  EXPECT_EQ(second.GetString(stun::attr::kNonce).value_or(""), "nonce-1");
  EXPECT_TRUE(rig.server.integrity_ok[1]);
  // The key is MD5("U:R:P"), nothing else.
  EXPECT_FALSE(stun::CheckIntegrity(rig.server.raw_requests[1], stun::LongTermKey("U", "R", "Q")));

  auto allocated = rig.Events<TurnAllocated>();
  ASSERT_EQ(allocated.size(), 1u);
  EXPECT_EQ(allocated[0].relayed, kRelayed);
  EXPECT_EQ(allocated[0].mapped, kMapped);
  EXPECT_EQ(allocated[0].lifetime_seconds, 600u);
  EXPECT_EQ(rig.client.state(), TurnClient::State::kAllocated);
}

TEST(TurnClient, StaleNonceIsRetriedWithTheNewOne) {
  Rig rig;
  rig.server.stale_answers = 1;
  rig.Start();
  ASSERT_EQ(rig.server.requests.size(), 3u);
  EXPECT_EQ(rig.server.requests[2].GetString(stun::attr::kNonce).value_or(""), "nonce-1x");
  EXPECT_TRUE(rig.server.integrity_ok[2]);
  EXPECT_EQ(rig.Events<TurnAllocated>().size(), 1u);

  // The nonce goes stale later too: the refresh is retried, the allocation lives on.
  rig.server.stale_answers = 1;
  rig.Advance(541s);
  auto refreshes = rig.Requests(stun::Method::kRefresh);
  ASSERT_EQ(refreshes.size(), 2u);
  EXPECT_EQ(refreshes[1].GetString(stun::attr::kNonce).value_or(""), "nonce-1xx");
  EXPECT_NE(refreshes[0].transaction_id, refreshes[1].transaction_id);
  EXPECT_TRUE(rig.Events<TurnFailed>().empty());
  EXPECT_EQ(rig.client.state(), TurnClient::State::kAllocated);
}

TEST(TurnClient, AllocateFailures) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    const char* user;
    const char* want;
  };
  const Case cases[] = {
      {"forbidden", [](Rig& r) { r.server.errors[stun::Method::kAllocate] = 403; }, "U",
       "TURN Allocate refused: 403 Forbidden"},
      {"quota", [](Rig& r) { r.server.errors[stun::Method::kAllocate] = 486; }, "U", "486"},
      {"capacity", [](Rig& r) { r.server.errors[stun::Method::kAllocate] = 508; }, "U", "508"},
      {"wrong password", [](Rig& r) { r.server.realm = "R"; }, "V", "wrong user name or password"},
      {"no credentials", [](Rig&) {}, "", "none are set"},
      {"stale for ever", [](Rig& r) { r.server.stale_answers = 100; }, "U", "438 Stale Nonce again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(IceServerTransport::kUdp, c.user);
    c.setup(rig);
    rig.Start();
    auto failed = rig.Events<TurnFailed>();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].reason.Text().find(c.want), std::string::npos) << failed[0].reason.Text();
    EXPECT_EQ(rig.client.state(), TurnClient::State::kFailed);
    EXPECT_FALSE(rig.client.NextTimeout());
    EXPECT_TRUE(rig.Events<TurnAllocated>().empty());
    EXPECT_FALSE(rig.client.SendTo(kPeerA, Bytes{1}, rig.now));
    EXPECT_LE(rig.server.requests.size(), 5u);
  }
}

TEST(TurnClient, RefreshesBeforeTheLifetimeEnds) {
  struct Case {
    std::uint32_t lifetime;
    std::chrono::seconds refresh_after;
  };
  for (const Case& c : {Case{600, 540s}, Case{3600, 3540s}, Case{100, 50s}, Case{61, 30s}, Case{1, 1s}}) {
    SCOPED_TRACE(c.lifetime);
    Rig rig;
    rig.server.lifetime = c.lifetime;
    rig.Start();
    const base::MonoTime allocated_at = rig.now;
    ASSERT_EQ(rig.client.NextTimeout(), allocated_at + c.refresh_after);
    rig.Advance(c.refresh_after - 1ms);
    EXPECT_TRUE(rig.Requests(stun::Method::kRefresh).empty());
    rig.Advance(1ms);
    auto refreshes = rig.Requests(stun::Method::kRefresh);
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0].GetUint32(stun::attr::kLifetime).value_or(0), c.lifetime);
    EXPECT_TRUE(rig.server.integrity_ok.back());
    // And again after the next stretch.
    rig.Advance(c.refresh_after);
    EXPECT_EQ(rig.Requests(stun::Method::kRefresh).size(), 2u);
    EXPECT_TRUE(rig.Events<TurnFailed>().empty());
  }
}

TEST(TurnClient, PermissionsForEveryPeerAndKeptFresh) {
  Rig rig;
  // Asked before the allocation exists: sent once it does.
  rig.client.CreatePermission(kPeerA.address(), rig.now);
  rig.Start();
  ASSERT_EQ(rig.Requests(stun::Method::kCreatePermission).size(), 1u);
  EXPECT_TRUE(rig.server.permissions.contains(kPeerA.address()));
  EXPECT_TRUE(rig.client.HasPermission(kPeerA.address()));
  EXPECT_FALSE(rig.client.HasPermission(kPeerB.address()));

  // A peer that trickles in later, an IPv6 one, and a repeat that sends nothing.
  rig.Advance(10s);
  rig.client.CreatePermission(kPeerB.address(), rig.now);
  rig.client.CreatePermission(kPeerV6.address(), rig.now);
  rig.client.CreatePermission(kPeerA.address(), rig.now);
  rig.Pump();
  auto perms = rig.Requests(stun::Method::kCreatePermission);
  ASSERT_EQ(perms.size(), 3u);
  EXPECT_EQ(perms[1].GetXorAddress(stun::attr::kXorPeerAddress)->address(), kPeerB.address());
  EXPECT_EQ(perms[2].GetXorAddress(stun::attr::kXorPeerAddress)->address(), kPeerV6.address());
  for (std::size_t i = 1; i < rig.server.integrity_ok.size(); ++i) EXPECT_TRUE(rig.server.integrity_ok[i]) << i;

  // Each is refreshed 240 s after it was made, well within its 300 s.
  rig.Advance(230s - 1ms);
  EXPECT_EQ(rig.Requests(stun::Method::kCreatePermission).size(), 3u);
  rig.Advance(1ms);
  EXPECT_EQ(rig.Requests(stun::Method::kCreatePermission).size(), 4u);  // A's, at 240 s
  rig.Advance(10s);
  EXPECT_EQ(rig.Requests(stun::Method::kCreatePermission).size(), 6u);  // B's and the IPv6 one
  rig.Advance(240s);
  EXPECT_EQ(rig.Requests(stun::Method::kCreatePermission).size(), 9u);
}

TEST(TurnClient, RefusedPermissionIsReportedAndTriedAgain) {
  Rig rig;
  rig.Start();
  rig.server.errors[stun::Method::kCreatePermission] = 403;
  rig.client.CreatePermission(kPeerA.address(), rig.now);
  rig.Pump();
  auto failed = rig.Events<TurnPeerFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].peer.address(), kPeerA.address());
  EXPECT_EQ(failed[0].reason.Text(), "TURN CreatePermission for 203.0.113.5 refused: 403 Forbidden");
  EXPECT_FALSE(rig.client.HasPermission(kPeerA.address()));
  EXPECT_EQ(rig.client.state(), TurnClient::State::kAllocated);
  rig.server.errors.clear();
  rig.Advance(240s);
  EXPECT_EQ(rig.Requests(stun::Method::kCreatePermission).size(), 2u);
  EXPECT_TRUE(rig.server.permissions.contains(kPeerA.address()));
}

TEST(TurnClient, SendIndicationsThenChannelData) {
  for (auto transport : {IceServerTransport::kUdp, IceServerTransport::kTcp}) {
    SCOPED_TRACE(transport == IceServerTransport::kUdp ? "udp" : "tcp");
    Rig rig(transport);
    EXPECT_FALSE(rig.client.SendTo(kPeerA, Bytes{1}, rig.now));  // no allocation yet
    rig.Start();

    // No permission yet: sending asks for one first, then goes as a Send indication.
    ASSERT_TRUE(rig.client.SendTo(kPeerA, Bytes{1, 2, 3}, rig.now));
    rig.Pump();
    ASSERT_EQ(rig.server.relayed.size(), 1u);
    EXPECT_EQ(rig.server.relayed[0], std::make_pair(kPeerA, Bytes{1, 2, 3}));
    EXPECT_TRUE(stun::LooksLikeStun(rig.sent.back().second));

    ASSERT_TRUE(rig.client.BindChannel(kPeerA, rig.now));
    ASSERT_TRUE(rig.client.BindChannel(kPeerB, rig.now));
    ASSERT_TRUE(rig.client.BindChannel(kPeerA, rig.now));  // already there
    rig.Pump();
    auto binds = rig.Requests(stun::Method::kChannelBind);
    ASSERT_EQ(binds.size(), 2u);
    EXPECT_EQ(binds[0].GetChannelNumber().value_or(0), 0x4000);
    EXPECT_EQ(binds[0].GetXorAddress(stun::attr::kXorPeerAddress).value_or(udp::endpoint()), kPeerA);
    EXPECT_EQ(binds[1].GetChannelNumber().value_or(0), 0x4001);
    EXPECT_TRUE(rig.client.ChannelBound(kPeerA));
    EXPECT_TRUE(rig.server.permissions.contains(kPeerB.address()));

    const Bytes odd = {9, 8, 7, 6, 5};  // padded on streams
    ASSERT_TRUE(rig.client.SendTo(kPeerB, odd, rig.now));
    rig.Pump();
    EXPECT_TRUE(stun::LooksLikeChannelData(rig.sent.back().second));
    EXPECT_EQ(rig.sent.back().second.size(), transport == IceServerTransport::kUdp ? 9u : 12u);
    ASSERT_EQ(rig.server.relayed.size(), 2u);
    EXPECT_EQ(rig.server.relayed[1], std::make_pair(kPeerB, odd));

    // From peers: ChannelData on the bound channels, Data indications otherwise.
    rig.Deliver(kPeerA, Bytes{0xAA});
    rig.server.permissions.insert(kPeerV6.address());
    rig.Deliver(kPeerV6, Bytes{0xBB, 0xCC});
    auto data = rig.Events<TurnDataFromPeer>();
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].peer, kPeerA);
    EXPECT_EQ(data[0].data, Bytes{0xAA});
    EXPECT_EQ(data[1].peer, kPeerV6);
    EXPECT_EQ(data[1].data, (Bytes{0xBB, 0xCC}));

    // Channels are refreshed at 540 s, permissions at 240 s.
    rig.Advance(540s);
    EXPECT_EQ(rig.Requests(stun::Method::kChannelBind).size(), 4u);
    EXPECT_GE(rig.Requests(stun::Method::kCreatePermission).size(), 4u);
    EXPECT_TRUE(rig.Events<TurnFailed>().empty());
    EXPECT_FALSE(rig.client.SendTo(kPeerA, Bytes(70000), rig.now));
  }
}

TEST(TurnClient, StreamInputInAnyPieces) {
  Rig rig(IceServerTransport::kTls);
  rig.client.Start(rig.now);
  // Deliver every answer one byte at a time.
  for (int round = 0; round < 4; ++round) {
    while (auto b = rig.client.PollTransmit()) {
      for (const Bytes& answer : rig.server.Receive(*b)) {
        for (std::uint8_t byte : answer) rig.client.HandleInput(std::span(&byte, 1), rig.now);
      }
    }
  }
  while (auto e = rig.client.PollEvent()) rig.events.push_back(std::move(*e));
  EXPECT_EQ(rig.Events<TurnAllocated>().size(), 1u);
}

TEST(TurnClient, RetransmitsOverUdpSevenTimes) {
  Rig rig;
  rig.drop = true;
  rig.Start();
  rig.Advance(60s);
  ASSERT_EQ(rig.sent.size(), 7u);
  const std::chrono::milliseconds want[] = {0ms, 500ms, 1500ms, 3500ms, 7500ms, 15500ms, 31500ms};
  const base::MonoTime t0 = rig.sent[0].first;
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(rig.sent[i].first - t0, want[i]) << i;
    EXPECT_EQ(rig.sent[i].second, rig.sent[0].second) << "a retransmission is the same message";
  }
  auto failed = rig.Events<TurnFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].reason.Text(), "TURN Allocate: no answer from the TURN server");
  EXPECT_EQ(rig.client.state(), TurnClient::State::kFailed);
}

TEST(TurnClient, GivesUpAfter39500msEitherWay) {
  for (auto transport : {IceServerTransport::kUdp, IceServerTransport::kTcp}) {
    Rig rig(transport);
    rig.drop = true;
    rig.Start();
    rig.Advance(39500ms - 1ms);
    EXPECT_TRUE(rig.Events<TurnFailed>().empty());
    EXPECT_EQ(rig.sent.size(), transport == IceServerTransport::kUdp ? 7u : 1u);
    rig.Advance(1ms);
    EXPECT_EQ(rig.Events<TurnFailed>().size(), 1u);
  }
}

TEST(TurnClient, LostRefreshFailsTheAllocation) {
  Rig rig;
  rig.Start();
  rig.drop = true;
  rig.Advance(540s + 39500ms);
  auto failed = rig.Events<TurnFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].reason.Text(), "TURN Refresh: no answer from the TURN server");
}

TEST(TurnClient, CloseReleasesTheAllocation) {
  Rig rig;
  rig.Start();
  ASSERT_TRUE(rig.client.BindChannel(kPeerA, rig.now));
  rig.Pump();
  rig.client.Close(rig.now);
  rig.Pump();
  auto refreshes = rig.Requests(stun::Method::kRefresh);
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].GetUint32(stun::attr::kLifetime).value_or(99), 0u);
  EXPECT_TRUE(rig.server.integrity_ok.back());
  EXPECT_FALSE(rig.server.allocated);
  EXPECT_EQ(rig.Events<TurnClosed>().size(), 1u);
  EXPECT_EQ(rig.client.state(), TurnClient::State::kClosed);
  EXPECT_FALSE(rig.client.NextTimeout());
  EXPECT_FALSE(rig.client.SendTo(kPeerA, Bytes{1}, rig.now));

  // Unanswered, the close still ends.
  Rig lost;
  lost.Start();
  lost.drop = true;
  lost.client.Close(lost.now);
  lost.Pump();
  lost.Advance(40s);
  EXPECT_EQ(lost.Events<TurnClosed>().size(), 1u);

  // Before any allocation there is nothing to release.
  Rig early;
  early.client.Close(early.now);
  early.Pump();
  EXPECT_TRUE(early.sent.empty());
  EXPECT_EQ(early.Events<TurnClosed>().size(), 1u);
}

// Answers the client's last request with a hand-made message.
Bytes Answer(const stun::Message& request, stun::Class cls, const std::function<void(stun::Message&)>& fill,
             std::optional<Bytes> key) {
  stun::Message m(static_cast<stun::Method>(request.method), cls, request.transaction_id);
  fill(m);
  if (key) return stun::Encode(m, stun::ByteView(*key));
  return stun::Encode(m);
}

TEST(TurnClient, BadServerRepliesAreDroppedOrFailCleanly) {
  const Bytes key = stun::LongTermKey("U", "R", "P");
  struct Case {
    const char* name;
    std::function<Bytes(const stun::Message& request)> reply;
    const char* fails_with;  // nullptr: dropped, the client waits on
  };
  auto relayed = [](stun::Message& m) {
    m.AddXorAddress(stun::attr::kXorRelayedAddress, kRelayed);
    m.AddUint32(stun::attr::kLifetime, 600);
  };
  const Case cases[] = {
      {"success without integrity", [&](auto& r) { return Answer(r, stun::Class::kSuccess, relayed, std::nullopt); },
       nullptr},
      {"success with the wrong key",
       [&](auto& r) { return Answer(r, stun::Class::kSuccess, relayed, stun::LongTermKey("U", "R", "X")); }, nullptr},
      {"other transaction",
       [&](auto& r) {
         stun::Message other = r;
         other.transaction_id[0] ^= 1;
         return Answer(other, stun::Class::kSuccess, relayed, key);
       },
       nullptr},
      {"other method",
       [&](auto& r) {
         stun::Message other = r;
         other.method = static_cast<std::uint16_t>(stun::Method::kRefresh);
         return Answer(other, stun::Class::kSuccess, relayed, key);
       },
       nullptr},
      {"a request", [&](auto& r) { return Answer(r, stun::Class::kRequest, relayed, key); }, nullptr},
      {"truncated",
       [&](auto& r) {
         Bytes b = Answer(r, stun::Class::kSuccess, relayed, key);
         b.resize(b.size() - 3);
         return b;
       },
       nullptr},
      {"no relayed address",
       [&](auto& r) {
         return Answer(
             r, stun::Class::kSuccess, [](auto& m) { m.AddUint32(stun::attr::kLifetime, 600); }, key);
       },
       "XOR-RELAYED-ADDRESS"},
      {"zero lifetime",
       [&](auto& r) {
         return Answer(
             r, stun::Class::kSuccess,
             [](auto& m) {
               m.AddXorAddress(stun::attr::kXorRelayedAddress, kRelayed);
               m.AddUint32(stun::attr::kLifetime, 0);
             },
             key);
       },
       "lifetime of 0"},
      {"bad lifetime",
       [&](auto& r) {
         return Answer(
             r, stun::Class::kSuccess,
             [](auto& m) {
               m.AddXorAddress(stun::attr::kXorRelayedAddress, kRelayed);
               m.Add(stun::attr::kLifetime, Bytes{1, 2});
             },
             key);
       },
       "LIFETIME"},
      {"error without a code",
       [&](auto& r) {
         return Answer(
             r, stun::Class::kError, [](auto&) {}, key);
       },
       "bad error response"},
      {"error with the wrong key",
       [&](auto& r) {
         return Answer(
             r, stun::Class::kError, [](auto& m) { m.AddErrorCode(403); }, stun::LongTermKey("a", "b", "c"));
       },
       nullptr},
      {"error without integrity",
       [&](auto& r) {
         return Answer(
             r, stun::Class::kError, [](auto& m) { m.AddErrorCode(500); }, std::nullopt);
       },
       "500 Server Error"},
      {"garbage", [&](auto&) { return Bytes{0x00, 0x01, 0x00, 0x00, 1, 2, 3}; }, nullptr},
      {"empty", [&](auto&) { return Bytes{}; }, nullptr},
      {"channel data on no channel",
       [&](auto&) {
         return Bytes{0x40, 0x00, 0x00, 0x01, 0xFF};
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.drop = true;
    rig.client.Start(rig.now);
    // The first Allocate goes through the fake server for its 401.
    auto first = rig.client.PollTransmit();
    ASSERT_TRUE(first);
    for (const Bytes& a : rig.server.Receive(*first)) rig.client.HandleInput(a, rig.now);
    auto second = rig.client.PollTransmit();
    ASSERT_TRUE(second);
    auto request = stun::Decode(*second);
    ASSERT_TRUE(request);
    rig.client.HandleInput(c.reply(*request), rig.now);
    rig.Pump();
    auto failed = rig.Events<TurnFailed>();
    EXPECT_TRUE(rig.Events<TurnAllocated>().empty());
    if (c.fails_with) {
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_NE(failed[0].reason.Text().find(c.fails_with), std::string::npos) << failed[0].reason.Text();
    } else {
      EXPECT_TRUE(failed.empty());
      EXPECT_EQ(rig.client.state(), TurnClient::State::kAllocating);
      // The real answer still counts.
      for (const Bytes& a : rig.server.Receive(*second)) rig.client.HandleInput(a, rig.now);
      rig.Pump();
      EXPECT_EQ(rig.Events<TurnAllocated>().size(), 1u);
    }
  }
}

TEST(TurnClient, GarbageOnAStreamFails) {
  Rig rig(IceServerTransport::kTcp);
  rig.Start();
  const Bytes http = {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '4', '0', '0'};
  rig.client.HandleInput(http, rig.now);
  rig.Pump();
  auto failed = rig.Events<TurnFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].reason.Text().find("unbound channel"), std::string::npos) << failed[0].reason.Text();
}

TEST(TurnClient, MutatedRepliesNeverCrash) {
  // Real answers with bytes flipped, cut or grown, fed in every state.
  std::mt19937 rng(7);
  for (auto transport : {IceServerTransport::kUdp, IceServerTransport::kTcp}) {
    for (int round = 0; round < 300; ++round) {
      Rig rig(transport);
      rig.client.Start(rig.now);
      rig.client.CreatePermission(kPeerA.address(), rig.now);
      (void)rig.client.BindChannel(kPeerB, rig.now);
      for (int step = 0; step < 12; ++step) {
        while (auto b = rig.client.PollTransmit()) {
          for (Bytes a : rig.server.Receive(*b)) {
            switch (rng() % 4) {
              case 0: a[rng() % a.size()] ^= std::uint8_t(1 << (rng() % 8)); break;
              case 1: a.resize(rng() % (a.size() + 1)); break;
              case 2: a.push_back(std::uint8_t(rng())); break;
              default: break;
            }
            rig.client.HandleInput(a, rig.now);
          }
        }
        if (rig.client.state() == TurnClient::State::kAllocated) {
          (void)rig.client.SendTo(kPeerA, Bytes{1, 2}, rig.now);
          if (auto b = rig.server.FromPeer(kPeerB, Bytes{3})) {
            (*b)[rng() % b->size()] ^= 0xFF;
            rig.client.HandleInput(*b, rig.now);
          }
        }
        rig.Advance(std::chrono::seconds(rng() % 300));
        while (rig.client.PollEvent()) {
        }
      }
      rig.client.Close(rig.now);
      rig.Advance(60s);
    }
  }
}

}  // namespace
}  // namespace fernlight::webrtc
