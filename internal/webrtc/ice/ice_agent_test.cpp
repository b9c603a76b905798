#include <functional>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "internal/webrtc/ice/ice_agent.h"

namespace fernlight::webrtc {
namespace {

using namespace std::chrono_literals;
using base::MonoTime;
using boost::asio::ip::make_address;

Endpoint Ep(const char* addr, std::uint16_t port) { return {make_address(addr), port}; }

const MonoTime kStart = MonoTime{} + std::chrono::hours(1);

// One agent in the in-memory network, with what it reported.
struct Node {
  std::unique_ptr<IceAgent> agent;
  std::map<BaseId, Endpoint> bases;    // local address of each base
  std::optional<Endpoint> nat_public;  // a full-cone NAT maps every base to this
  std::vector<Candidate> candidates;   // local candidates reported
  std::vector<std::pair<MonoTime, IceState>> states;
  std::vector<Bytes> data;
  std::vector<std::pair<MonoTime, IceTransmit>> sent;
  bool gathering_done = false;

  std::optional<IceState> LastState() const {
    if (states.empty()) return std::nullopt;
    return states.back().second;
  }
  std::optional<MonoTime> TimeOf(IceState s) const {
    for (const auto& [t, st] : states) {
      if (st == s) return t;
    }
    return std::nullopt;
  }
};

// Two or more agents joined by a network with latency, loss and a STUN server.
class Net {
 public:
  MonoTime now = kStart;
  base::Duration latency = 10ms;
  double loss = 0;
  Endpoint stun_server = Ep("198.51.100.1", 3478);
  // Drops a packet when it returns true (after loss).
  std::function<bool(const Endpoint& from, const Endpoint& to)> block;

  Node& Add(IceConfig cfg) {
    auto n = std::make_unique<Node>();
    n->agent = std::make_unique<IceAgent>(std::move(cfg));
    nodes_.push_back(std::move(n));
    return *nodes_.back();
  }

  void AddBase(Node& n, BaseId id, const Endpoint& local) {
    n.bases[id] = local;
    ASSERT_TRUE(n.agent->AddBase(id, local, CandidateType::kHost, std::nullopt, now));
    Drain();
  }

  // Gives b's credentials to a and the other way round.
  void Introduce(Node& a, Node& b) {
    a.agent->SetRemoteCredentials(b.agent->LocalCredentials().ufrag, b.agent->LocalCredentials().pwd, now);
    b.agent->SetRemoteCredentials(a.agent->LocalCredentials().ufrag, a.agent->LocalCredentials().pwd, now);
    Drain();
  }
  void Trickle(Node& from, Node& to) {
    for (const Candidate& c : from.candidates) {
      auto line = FormatCandidate(c);
      auto parsed = ParseCandidate(line);
      ASSERT_TRUE(parsed) << line;
      ASSERT_TRUE(to.agent->AddRemoteCandidate(*parsed, now));
    }
    Drain();
  }

  // Runs until `until`, stepping from event to event.
  void RunUntil(MonoTime until) {
    for (int guard = 0; guard < 1000000; ++guard) {
      Drain();
      std::optional<MonoTime> next;
      for (const auto& n : nodes_) {
        if (auto t = n->agent->NextTimeout(); t && (!next || *t < *next)) next = *t;
      }
      for (const auto& p : flight_) {
        if (!next || p.at < *next) next = p.at;
      }
      if (!next || *next > until) break;
      now = std::max(now, *next);
      Deliver();
      for (const auto& n : nodes_) {
        if (auto t = n->agent->NextTimeout(); t && *t <= now) n->agent->HandleTimeout(now);
      }
    }
    now = std::max(now, until);
    Drain();
  }
  void RunFor(base::Duration d) { RunUntil(now + d); }

  bool RunUntilState(Node& n, IceState s, base::Duration limit) {
    const MonoTime end = now + limit;
    while (now < end) {
      if (n.agent->State() == s) return true;
      RunFor(10ms);
    }
    return n.agent->State() == s;
  }

  // Sends a datagram from outside (an unknown host, say) to a node's base.
  void Inject(Node& n, BaseId base, const Endpoint& from, const Bytes& data) {
    n.agent->HandleDatagram(base, from, data, now);
    Drain();
  }

 private:
  struct Packet {
    MonoTime at;
    Endpoint from, to;
    Bytes data;
  };

  void Drain() {
    bool more = true;
    while (more) {
      more = false;
      for (auto& n : nodes_) {
        while (auto t = n->agent->PollTransmit()) {
          more = true;
          n->sent.emplace_back(now, *t);
          Endpoint from = n->nat_public ? *n->nat_public : n->bases.at(t->base);
          Send(from, t->to, std::move(t->data));
        }
        while (auto e = n->agent->PollEvent()) {
          more = true;
          if (auto* c = std::get_if<IceLocalCandidateEvent>(&*e)) n->candidates.push_back(c->candidate);
          if (auto* s = std::get_if<IceStateEvent>(&*e)) n->states.emplace_back(now, s->state);
          if (auto* d = std::get_if<IceDataEvent>(&*e)) n->data.push_back(d->data);
          if (std::holds_alternative<IceGatheringDoneEvent>(*e)) n->gathering_done = true;
        }
      }
    }
  }

  void Send(const Endpoint& from, const Endpoint& to, Bytes data) {
    if (loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < loss) return;
    if (block && block(from, to)) return;
    if (to == stun_server) {
      // The STUN server answers at once with the address it saw.
      auto req = stun::Decode(data);
      if (!req || !req->Is(stun::Method::kBinding, stun::Class::kRequest)) return;
      stun::Message r(stun::Method::kBinding, stun::Class::kSuccess, req->transaction_id);
      r.AddXorAddress(stun::attr::kXorMappedAddress, from);
      flight_.push_back({now + latency, to, from, stun::Encode(r, std::nullopt, true)});
      return;
    }
    flight_.push_back({now + latency, from, to, std::move(data)});
  }

  void Deliver() {
    std::vector<Packet> due;
    for (auto it = flight_.begin(); it != flight_.end();) {
      if (it->at <= now) {
        due.push_back(std::move(*it));
        it = flight_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& p : due) {
      for (auto& n : nodes_) {
        for (const auto& [id, local] : n->bases) {
          const bool match = n->nat_public ? *n->nat_public == p.to : local == p.to;
          if (match) {
            n->agent->HandleDatagram(id, p.from, p.data, now);
            break;
          }
        }
      }
    }
  }

  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<Packet> flight_;
  std::mt19937 rng_{12345};
};

IceConfig Controlled() { return IceConfig{}; }
IceConfig Controlling() {
  IceConfig c;
  c.role = IceRole::kControlling;
  return c;
}

// A (controlled, as the product runs) and B (controlling, as the viewer's browser).
struct Pair2 {
  Net net;
  Node* a;
  Node* b;
  explicit Pair2(IceConfig ca = Controlled(), IceConfig cb = Controlling()) {
    a = &net.Add(std::move(ca));
    b = &net.Add(std::move(cb));
  }
  void Setup() {
    net.AddBase(*a, 1, Ep("192.0.2.1", 5000));
    net.AddBase(*b, 1, Ep("192.0.2.2", 6000));
    net.Introduce(*a, *b);
  }
};

TEST(IceAgent, HostToHostConnectsAndCarriesData) {
  Pair2 p;
  p.Setup();
  ASSERT_EQ(p.a->candidates.size(), 1u);
  EXPECT_EQ(p.a->candidates[0].type, CandidateType::kHost);
  EXPECT_EQ(p.a->candidates[0].priority, CandidatePriority(CandidateType::kHost, 65535, 1));
  p.net.Trickle(*p.a, *p.b);
  p.net.Trickle(*p.b, *p.a);
  ASSERT_TRUE(p.net.RunUntilState(*p.a, IceState::kConnected, 2s));
  ASSERT_TRUE(p.net.RunUntilState(*p.b, IceState::kConnected, 2s));
  std::vector<IceState> seen;
  for (const auto& [t, s] : p.a->states) seen.push_back(s);
  EXPECT_EQ(seen, (std::vector<IceState>{IceState::kChecking, IceState::kConnected}));

  auto sel = p.a->agent->SelectedPair();
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->local.type, CandidateType::kHost);
  EXPECT_EQ(sel->remote.type, CandidateType::kHost);
  EXPECT_EQ(sel->remote.Endpoint(), Ep("192.0.2.2", 6000));

  const Bytes hello = {23, 1, 2, 3};  // a DTLS-looking record
  ASSERT_TRUE(p.a->agent->Send(hello, p.net.now));
  ASSERT_TRUE(p.b->agent->Send(Bytes{128, 9}, p.net.now));
  p.net.RunFor(100ms);
  ASSERT_EQ(p.b->data.size(), 1u);
  EXPECT_EQ(p.b->data[0], hello);
  ASSERT_EQ(p.a->data.size(), 1u);
  EXPECT_EQ(p.a->data[0], (Bytes{128, 9}));
}

TEST(IceAgent, CompletedOnceTheRemoteEndsCandidatesAndChecksAreDone) {
  Pair2 p;
  p.Setup();
  p.net.Trickle(*p.a, *p.b);
  p.net.Trickle(*p.b, *p.a);
  p.a->agent->AddRemoteEndOfCandidates(p.net.now);
  ASSERT_TRUE(p.net.RunUntilState(*p.a, IceState::kCompleted, 2s));
}

TEST(IceAgent, ChecksCarryTheIceAttributes) {
  IceConfig cfg;
  cfg.tie_breaker = 0x1122334455667788ull;
  IceAgent a(cfg);
  const MonoTime now = kStart;
  ASSERT_TRUE(a.AddBase(7, Ep("192.0.2.1", 5000), CandidateType::kHost, std::nullopt, now));
  a.SetRemoteCredentials("rufrag", "remote-password-0123456789", now);
  auto c = ParseCandidate("candidate:1 1 udp 2130706431 192.0.2.9 9000 typ host");
  ASSERT_TRUE(c);
  ASSERT_TRUE(a.AddRemoteCandidate(*c, now));
  ASSERT_TRUE(a.NextTimeout());
  a.HandleTimeout(*a.NextTimeout());
  auto t = a.PollTransmit();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->base, 7u);
  EXPECT_EQ(t->to, Ep("192.0.2.9", 9000));
  auto m = stun::Decode(t->data);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE(m->Is(stun::Method::kBinding, stun::Class::kRequest));
  EXPECT_TRUE(m->has_fingerprint);
  EXPECT_EQ(m->GetString(stun::attr::kUsername).value(), "rufrag:" + a.LocalCredentials().ufrag);
  EXPECT_EQ(m->GetUint32(stun::attr::kPriority).value(), CandidatePriority(CandidateType::kPeerReflexive, 65535, 1));
  EXPECT_EQ(m->GetUint64(stun::attr::kIceControlled).value(), 0x1122334455667788ull);
  EXPECT_FALSE(m->Has(stun::attr::kIceControlling));
  EXPECT_FALSE(m->Has(stun::attr::kUseCandidate));
  EXPECT_TRUE(stun::CheckIntegrity(t->data, stun::ShortTermKey("remote-password-0123456789")));
  EXPECT_EQ(a.State(), IceState::kChecking);
}

// Requests built by hand against a lone controlled agent, and what it answers.
TEST(IceAgent, AnswersIncomingChecks) {
  struct Case {
    const char* name;
    std::function<void(stun::Message&)> edit;
    bool sign = true;
    std::string pwd = "";  // empty: the agent's
    int code = 0;          // 0: success
    IceRole role_after = IceRole::kControlled;
  };
  const Case cases[] = {
      {"good", [](stun::Message&) {}},
      {"no integrity", [](stun::Message&) {}, false, "", 400},
      {"no username", [](stun::Message& m) { m.attributes.erase(m.attributes.begin()); }, true, "", 400},
      {"wrong ufrag", [](stun::Message& m) { m.attributes[0].value = {'x', 'x', ':', 'r', 'e', 'm', 'o', 't', 'e'}; },
       true, "", 401},
      {"wrong password", [](stun::Message&) {}, true, "not-the-password-at-all", 401},
      {"no priority", [](stun::Message& m) { m.attributes.erase(m.attributes.begin() + 1); }, true, "", 400},
      {"unknown required attribute",
       [](stun::Message& m) {
         m.Add(0x0042, Bytes{1, 2, 3, 4});
       },
       true, "", 420},
      {"both controlled, ours larger: we switch", [](stun::Message& m) { m.AddUint64(stun::attr::kIceControlled, 5); },
       true, "", 0, IceRole::kControlling},
      {"both controlled, theirs larger: 487", [](stun::Message& m) { m.AddUint64(stun::attr::kIceControlled, 500); },
       true, "", 487},
      {"controlling peer", [](stun::Message& m) { m.AddUint64(stun::attr::kIceControlling, 500); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IceConfig cfg;
    cfg.tie_breaker = 100;
    IceAgent a(cfg);
    ASSERT_TRUE(a.AddBase(1, Ep("192.0.2.1", 5000), CandidateType::kHost, std::nullopt, kStart));
    a.SetRemoteCredentials("remote", "remote-password-0123456789", kStart);
    while (a.PollEvent()) {
    }
    stun::Message req(stun::Method::kBinding, stun::Class::kRequest, stun::NewTransactionId());
    req.AddString(stun::attr::kUsername, a.LocalCredentials().ufrag + ":remote");
    req.AddUint32(stun::attr::kPriority, 1845501695);
    c.edit(req);
    const Bytes key = stun::ShortTermKey(c.pwd.empty() ? a.LocalCredentials().pwd : c.pwd);
    const Bytes raw = c.sign ? stun::Encode(req, ByteView(key), true) : stun::Encode(req, std::nullopt, true);
    const Endpoint from = Ep("203.0.113.5", 40000);
    a.HandleDatagram(1, from, raw, kStart);
    auto t = a.PollTransmit();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->to, from);
    auto r = stun::Decode(t->data);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->transaction_id, req.transaction_id);
    EXPECT_EQ(a.Role(), c.role_after);
    if (c.code == 0) {
      ASSERT_TRUE(r->Is(stun::Method::kBinding, stun::Class::kSuccess));
      EXPECT_EQ(r->GetXorAddress(stun::attr::kXorMappedAddress).value(), from);
      EXPECT_TRUE(stun::CheckIntegrity(t->data, stun::ShortTermKey(a.LocalCredentials().pwd)));
      EXPECT_EQ(a.State(), IceState::kChecking);
      // The unknown sender became a peer-reflexive candidate with a triggered check.
      a.HandleTimeout(kStart);
      auto check = a.PollTransmit();
      ASSERT_TRUE(check);
      EXPECT_EQ(check->to, from);
    } else {
      ASSERT_TRUE(r->Is(stun::Method::kBinding, stun::Class::kError));
      EXPECT_EQ(r->GetErrorCode().value().code, c.code);
      if (c.code == 420) {
        EXPECT_EQ(r->GetUnknownAttributes().value(), (std::vector<std::uint16_t>{0x0042}));
      }
      EXPECT_FALSE(a.PollTransmit());
    }
  }
}

// A check from the peer is answered by a check of ours at once, even when an
// ordinary check has just taken the pacing slot.
TEST(IceAgent, TriggeredCheckDoesNotWaitForThePacingSlot) {
  IceAgent a(IceConfig{});
  ASSERT_TRUE(a.AddBase(1, Ep("192.0.2.1", 5000), CandidateType::kHost, std::nullopt, kStart));
  a.SetRemoteCredentials("remote", "remote-password-0123456789", kStart);
  auto remote = ParseCandidate("candidate:1 1 udp 2122260223 192.0.2.2 6000 typ host");
  ASSERT_TRUE(remote);
  ASSERT_TRUE(a.AddRemoteCandidate(*remote, kStart));
  a.HandleTimeout(kStart);
  auto first = a.PollTransmit();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->to, Ep("192.0.2.2", 6000));
  while (a.PollTransmit()) {
  }

  const MonoTime at = kStart + 1ms;
  stun::Message req(stun::Method::kBinding, stun::Class::kRequest, stun::NewTransactionId());
  req.AddString(stun::attr::kUsername, a.LocalCredentials().ufrag + ":remote");
  req.AddUint32(stun::attr::kPriority, 1845501695);
  req.AddUint64(stun::attr::kIceControlling, 500);
  const Endpoint from = Ep("192.0.2.2", 6001);
  a.HandleDatagram(1, from, stun::Encode(req, ByteView(stun::ShortTermKey(a.LocalCredentials().pwd)), true), at);
  auto answer = a.PollTransmit();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(stun::Decode(answer->data)->Is(stun::Method::kBinding, stun::Class::kSuccess));
  ASSERT_LE(a.NextTimeout().value(), at);
  a.HandleTimeout(at);
  auto check = a.PollTransmit();
  ASSERT_TRUE(check);
  EXPECT_EQ(check->to, from);
  EXPECT_TRUE(stun::Decode(check->data)->Is(stun::Method::kBinding, stun::Class::kRequest));
  // The ordinary checks keep their pace after it.
  EXPECT_GE(a.NextTimeout().value(), at + IceConfig{}.pacing);
}

// The controlled agent selects a pair only when the peer nominates it, and only
// once its own check on that pair has succeeded.
TEST(IceAgent, ControlledSelectsOnlyTheNominatedValidPair) {
  IceAgent a(IceConfig{});
  const Endpoint peer = Ep("192.0.2.2", 6000);
  const std::string peer_pwd = "remote-password-0123456789";
  ASSERT_TRUE(a.AddBase(1, Ep("192.0.2.1", 5000), CandidateType::kHost, std::nullopt, kStart));
  a.SetRemoteCredentials("peer", peer_pwd, kStart);
  MonoTime now = kStart;
  auto check = [&](bool use_candidate) {
    stun::Message req(stun::Method::kBinding, stun::Class::kRequest, stun::NewTransactionId());
    req.AddString(stun::attr::kUsername, a.LocalCredentials().ufrag + ":peer");
    req.AddUint32(stun::attr::kPriority, 2130706431);
    req.AddUint64(stun::attr::kIceControlling, 42);
    if (use_candidate) req.AddFlag(stun::attr::kUseCandidate);
    const Bytes key = stun::ShortTermKey(a.LocalCredentials().pwd);
    a.HandleDatagram(1, peer, stun::Encode(req, ByteView(key), true), now);
  };
  // Answers every check the agent sends to the peer.
  auto answer = [&]() {
    while (auto t = a.PollTransmit()) {
      auto m = stun::Decode(t->data);
      if (!m || !m->Is(stun::Method::kBinding, stun::Class::kRequest)) continue;
      stun::Message r(stun::Method::kBinding, stun::Class::kSuccess, m->transaction_id);
      r.AddXorAddress(stun::attr::kXorMappedAddress, Ep("192.0.2.1", 5000));
      const Bytes key = stun::ShortTermKey(peer_pwd);
      a.HandleDatagram(1, peer, stun::Encode(r, ByteView(key), true), now);
    }
  };
  check(false);
  for (int i = 0; i < 10; ++i) {
    now += 50ms;
    a.HandleTimeout(now);
    answer();
  }
  EXPECT_EQ(a.State(), IceState::kChecking);
  EXPECT_FALSE(a.SelectedPair());
  check(true);
  answer();  // the success response to the peer's check itself
  EXPECT_EQ(a.State(), IceState::kConnected);
  auto sel = a.SelectedPair();
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->remote.Endpoint(), peer);
  EXPECT_EQ(sel->remote.type, CandidateType::kPeerReflexive);
  EXPECT_EQ(sel->remote.priority, 2130706431u);

  // A nomination of a pair whose check has not succeeded yet waits for that check.
  IceAgent b(IceConfig{});
  ASSERT_TRUE(b.AddBase(1, Ep("192.0.2.1", 5000), CandidateType::kHost, std::nullopt, kStart));
  b.SetRemoteCredentials("peer", peer_pwd, kStart);
  stun::Message req(stun::Method::kBinding, stun::Class::kRequest, stun::NewTransactionId());
  req.AddString(stun::attr::kUsername, b.LocalCredentials().ufrag + ":peer");
  req.AddUint32(stun::attr::kPriority, 2130706431);
  req.AddUint64(stun::attr::kIceControlling, 42);
  req.AddFlag(stun::attr::kUseCandidate);
  const Bytes key = stun::ShortTermKey(b.LocalCredentials().pwd);
  b.HandleDatagram(1, peer, stun::Encode(req, ByteView(key), true), kStart);
  EXPECT_FALSE(b.SelectedPair());
  b.HandleTimeout(kStart);
  std::optional<stun::TransactionId> id;
  while (auto t = b.PollTransmit()) {
    auto m = stun::Decode(t->data);
    if (m && m->Is(stun::Method::kBinding, stun::Class::kRequest)) id = m->transaction_id;
  }
  ASSERT_TRUE(id);
  stun::Message r(stun::Method::kBinding, stun::Class::kSuccess, *id);
  r.AddXorAddress(stun::attr::kXorMappedAddress, Ep("192.0.2.1", 5000));
  // An answer signed with the wrong password changes nothing.
  const Bytes wrong = stun::ShortTermKey("wrong");
  b.HandleDatagram(1, peer, stun::Encode(r, ByteView(wrong), true), kStart + 10ms);
  EXPECT_FALSE(b.SelectedPair());
  // The real answer completes the nominated pair.
  const Bytes right = stun::ShortTermKey(peer_pwd);
  b.HandleDatagram(1, peer, stun::Encode(r, ByteView(right), true), kStart + 20ms);
  EXPECT_TRUE(b.SelectedPair());
  EXPECT_EQ(b.State(), IceState::kConnected);
}

TEST(IceAgent, ConnectsThroughLoss) {
  Pair2 p;
  p.net.loss = 0.3;
  p.Setup();
  p.net.Trickle(*p.a, *p.b);
  p.net.Trickle(*p.b, *p.a);
  ASSERT_TRUE(p.net.RunUntilState(*p.a, IceState::kConnected, 15s));
  ASSERT_TRUE(p.net.RunUntilState(*p.b, IceState::kConnected, 15s));
  // Consent keeps working through the loss.
  p.net.RunFor(60s);
  EXPECT_EQ(p.a->agent->State(), IceState::kConnected);
}

TEST(IceAgent, PeerReflexiveThenLateTrickle) {
  Pair2 p;
  p.Setup();
  // A never hears of B's candidates at first; B learns A's after a while.
  p.net.RunFor(2s);
  EXPECT_EQ(p.a->agent->State(), IceState::kNew);
  p.net.Trickle(*p.a, *p.b);
  ASSERT_TRUE(p.net.RunUntilState(*p.a, IceState::kConnected, 3s));
  auto sel = p.a->agent->SelectedPair();
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->remote.type, CandidateType::kPeerReflexive);
  EXPECT_EQ(sel->remote.Endpoint(), Ep("192.0.2.2", 6000));
  // B's candidate arrives late: the same address now has its signalled type.
  p.net.Trickle(*p.b, *p.a);
  sel = p.a->agent->SelectedPair();
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->remote.type, CandidateType::kHost);
  EXPECT_EQ(p.a->agent->State(), IceState::kConnected);
}

TEST(IceAgent, ServerReflexiveBehindNat) {
  IceConfig ca;
  ca.stun_servers = {Ep("198.51.100.1", 3478)};
  Pair2 p(ca);
  p.a->nat_public = Ep("203.0.113.1", 60000);
  // The private address is unreachable from B.
  p.net.block = [](const Endpoint&, const Endpoint& to) { return to.address() == make_address("10.0.0.1"); };
  p.net.AddBase(*p.a, 1, Ep("10.0.0.1", 5000));
  p.net.AddBase(*p.b, 1, Ep("192.0.2.2", 6000));
  p.a->agent->EndOfBases(p.net.now);
  p.net.RunFor(100ms);
  ASSERT_EQ(p.a->candidates.size(), 2u);
  EXPECT_TRUE(p.a->gathering_done);
  const Candidate& srflx = p.a->candidates[1];
  EXPECT_EQ(srflx.type, CandidateType::kServerReflexive);
  EXPECT_EQ(srflx.Endpoint(), Ep("203.0.113.1", 60000));
  EXPECT_EQ(srflx.related_address, make_address("10.0.0.1"));
  EXPECT_EQ(srflx.related_port, 5000);
  EXPECT_EQ(srflx.priority, CandidatePriority(CandidateType::kServerReflexive, 65535, 1));
  EXPECT_NE(srflx.foundation, p.a->candidates[0].foundation);

  p.net.Introduce(*p.a, *p.b);
  p.net.Trickle(*p.a, *p.b);
  p.net.Trickle(*p.b, *p.a);
  ASSERT_TRUE(p.net.RunUntilState(*p.a, IceState::kConnected, 5s));
  ASSERT_TRUE(p.net.RunUntilState(*p.b, IceState::kConnected, 5s));
  EXPECT_EQ(p.b->agent->SelectedPair()->remote.type, CandidateType::kServerReflexive);
  EXPECT_EQ(p.a->agent->SelectedPair()->local.type, CandidateType::kHost);
}

TEST(IceAgent, GatheringEndsWhenTheServerNeverAnswers) {
  IceConfig cfg;
  cfg.stun_servers = {Ep("198.51.100.99", 3478), Ep("2001:db8::99", 3478)};
  Net net;
  Node& a = net.Add(cfg);
  net.AddBase(a, 1, Ep("192.0.2.1", 5000));
  a.agent->EndOfBases(net.now);
  net.RunFor(60s);
  EXPECT_TRUE(a.gathering_done);
  // Only the IPv4 server was asked, Rc times.
  int asked = 0;
  for (const auto& [t, tx] : a.sent) {
    EXPECT_EQ(tx.to, Ep("198.51.100.99", 3478));
    ++asked;
  }
  EXPECT_EQ(asked, 7);
  EXPECT_EQ(a.candidates.size(), 1u);
}

TEST(IceAgent, UnansweredChecksFailWithinTheRetransmissionLimits) {
  IceConfig cfg;
  Net net;
  Node& a = net.Add(cfg);
  net.AddBase(a, 1, Ep("192.0.2.1", 5000));
  a.agent->SetRemoteCredentials("remote", "remote-password-0123456789", net.now);
  auto c = ParseCandidate("candidate:1 1 udp 2130706431 192.0.2.9 9000 typ host");
  ASSERT_TRUE(a.agent->AddRemoteCandidate(*c, net.now));
  a.agent->AddRemoteEndOfCandidates(net.now);
  const MonoTime start = net.now;
  net.RunFor(60s);
  ASSERT_EQ(a.LastState(), IceState::kFailed);
  std::vector<MonoTime> at;
  for (const auto& [t, tx] : a.sent) at.push_back(t);
  ASSERT_EQ(at.size(), 7u);
  // 0.5 s doubling, capped at 3 s; then the last wait of 8 s.
  const std::vector<base::Duration> gaps = {500ms, 1s, 2s, 3s, 3s, 3s};
  for (std::size_t i = 0; i < gaps.size(); ++i) EXPECT_EQ(at[i + 1] - at[i], gaps[i]) << i;
  EXPECT_EQ(*a.TimeOf(IceState::kFailed) - at.back(), 8s);
  EXPECT_LT(*a.TimeOf(IceState::kFailed) - start, 30s);
  EXPECT_FALSE(a.agent->NextTimeout());
}

TEST(IceAgent, CheckingWithoutEndOfCandidatesFailsAfterTheFailedTimeout) {
  Net net;
  Node& a = net.Add(IceConfig{});
  net.AddBase(a, 1, Ep("192.0.2.1", 5000));
  a.agent->SetRemoteCredentials("remote", "remote-password-0123456789", net.now);
  ASSERT_TRUE(a.agent->AddRemoteCandidate(*ParseCandidate("1 1 udp 2130706431 192.0.2.9 9000 typ host"), net.now));
  const MonoTime start = net.now;
  net.RunFor(40s);
  ASSERT_EQ(a.LastState(), IceState::kFailed);
  EXPECT_EQ(*a.TimeOf(IceState::kFailed) - start, 30s);
}

TEST(IceAgent, DisconnectedAfterSilenceAndBackWhenTrafficResumes) {
  Pair2 p;
  p.Setup();
  p.net.Trickle(*p.a, *p.b);
  p.net.Trickle(*p.b, *p.a);
  ASSERT_TRUE(p.net.RunUntilState(*p.a, IceState::kConnected, 2s));
  bool cut = true;
  const Endpoint a_addr = Ep("192.0.2.1", 5000);
  p.net.block = [&](const Endpoint&, const Endpoint& to) { return cut && to == a_addr; };
  const MonoTime cut_at = p.net.now;
  p.net.RunFor(15s);
  ASSERT_EQ(p.a->agent->State(), IceState::kDisconnected);
  const auto disc = *p.a->TimeOf(IceState::kDisconnected) - cut_at;
  EXPECT_GE(disc, 9s);
  EXPECT_LE(disc, 10s + p.net.latency);  // what was on its way at the cut still arrives
  cut = false;
  p.net.RunFor(6s);
  EXPECT_EQ(p.a->agent->State(), IceState::kConnected);
  EXPECT_TRUE(p.a->agent->SelectedPair());
}

TEST(IceAgent, ConsentLostFailsAfterThirtySeconds) {
  Pair2 p;
  p.Setup();
  p.net.Trickle(*p.a, *p.b);
  p.net.Trickle(*p.b, *p.a);
  ASSERT_TRUE(p.net.RunUntilState(*p.a, IceState::kConnected, 2s));
  p.net.RunFor(20s);  // consent refreshed for a while
  const Endpoint a_addr = Ep("192.0.2.1", 5000);
  p.net.block = [&](const Endpoint&, const Endpoint& to) { return to == a_addr; };
  const MonoTime cut_at = p.net.now;
  p.net.RunFor(40s);
  ASSERT_EQ(p.a->LastState(), IceState::kFailed);
  const auto failed = *p.a->TimeOf(IceState::kFailed) - cut_at;
  EXPECT_GE(failed, 24s);  // the last consent answer may be up to 6 s old at the cut
  EXPECT_LE(failed, 30s + p.net.latency);  // or still on its way then
  EXPECT_TRUE(p.a->TimeOf(IceState::kDisconnected));
  EXPECT_FALSE(p.a->agent->SelectedPair());
  EXPECT_FALSE(p.a->agent->Send(Bytes{23}, p.net.now));
  EXPECT_FALSE(p.a->agent->NextTimeout());
}

TEST(IceAgent, ConsentOnlyFromAnswers) {
  // The peer keeps sending (keep-alives reach us) but never answers our consent
  // checks: still failed after the consent time-out.
  Pair2 p;
  p.Setup();
  p.net.Trickle(*p.a, *p.b);
  p.net.Trickle(*p.b, *p.a);
  ASSERT_TRUE(p.net.RunUntilState(*p.a, IceState::kConnected, 2s));
  const Endpoint a_addr = Ep("192.0.2.1", 5000);
  const Endpoint b_addr = Ep("192.0.2.2", 6000);
  // Drop everything from A to B: B answers nothing, but B's own packets still reach A.
  p.net.block = [&](const Endpoint& from, const Endpoint& to) { return from == a_addr && to == b_addr; };
  const MonoTime cut_at = p.net.now;
  p.net.RunFor(40s);
  const auto failed = p.a->TimeOf(IceState::kFailed);
  ASSERT_TRUE(failed);
  EXPECT_LE(*failed - cut_at, 30s);
  EXPECT_FALSE(p.a->TimeOf(IceState::kDisconnected));
}

TEST(IceAgent, KeepAliveEveryTwoSeconds) {
  Pair2 p;
  p.Setup();
  p.net.Trickle(*p.a, *p.b);
  p.net.Trickle(*p.b, *p.a);
  ASSERT_TRUE(p.net.RunUntilState(*p.a, IceState::kConnected, 2s));
  const MonoTime from = p.net.now;
  p.net.RunFor(20s);
  std::optional<MonoTime> last;
  for (const auto& [t, tx] : p.a->sent) {
    if (t < from || tx.to != Ep("192.0.2.2", 6000)) continue;
    if (last) {
      EXPECT_LE(t - *last, 2s);
    }
    last = t;
  }
  ASSERT_TRUE(last);
  EXPECT_GE(*last, from + 18s);
}

TEST(IceAgent, RoleConflictIsRepaired) {
  for (IceRole role : {IceRole::kControlled, IceRole::kControlling}) {
    SCOPED_TRACE(role == IceRole::kControlled ? "both controlled" : "both controlling");
    IceConfig ca, cb;
    ca.role = cb.role = role;
    ca.tie_breaker = 100;
    cb.tie_breaker = 200;
    Pair2 p(ca, cb);
    p.Setup();
    p.net.Trickle(*p.a, *p.b);
    p.net.Trickle(*p.b, *p.a);
    ASSERT_TRUE(p.net.RunUntilState(*p.a, IceState::kConnected, 5s));
    ASSERT_TRUE(p.net.RunUntilState(*p.b, IceState::kConnected, 5s));
    // The larger tie-breaker controls.
    EXPECT_EQ(p.a->agent->Role(), IceRole::kControlled);
    EXPECT_EQ(p.b->agent->Role(), IceRole::kControlling);
  }
}

TEST(IceAgent, DataOnlyFromCheckedAddresses) {
  Pair2 p;
  p.Setup();
  EXPECT_FALSE(p.a->agent->Send(Bytes{1}, p.net.now));
  p.net.Trickle(*p.a, *p.b);
  p.net.Trickle(*p.b, *p.a);
  ASSERT_TRUE(p.net.RunUntilState(*p.a, IceState::kConnected, 2s));
  p.net.Inject(*p.a, 1, Ep("203.0.113.66", 1234), Bytes{23, 0, 0});
  p.net.Inject(*p.a, 9, Ep("192.0.2.2", 6000), Bytes{23, 0, 0});  // unknown base
  p.net.Inject(*p.a, 1, Ep("192.0.2.2", 6000), Bytes{0, 1, 2});   // broken STUN
  EXPECT_TRUE(p.a->data.empty());
  p.net.Inject(*p.a, 1, Ep("192.0.2.2", 6000), Bytes{23, 0, 0});
  EXPECT_EQ(p.a->data.size(), 1u);
}

TEST(IceAgent, RelayBaseIsPairedAndReported) {
  Pair2 p;
  p.net.AddBase(*p.b, 1, Ep("192.0.2.2", 6000));
  // A has only a relay: its relayed address is where B reaches it.
  p.a->bases[5] = Ep("198.51.100.50", 49152);
  ASSERT_TRUE(
      p.a->agent->AddBase(5, Ep("198.51.100.50", 49152), CandidateType::kRelay, Ep("203.0.113.1", 60000), p.net.now));
  p.net.RunFor(1ms);
  ASSERT_EQ(p.a->candidates.size(), 1u);
  const Candidate& relay = p.a->candidates[0];
  EXPECT_EQ(relay.type, CandidateType::kRelay);
  EXPECT_EQ(relay.related_address, make_address("203.0.113.1"));
  EXPECT_EQ(relay.priority, CandidatePriority(CandidateType::kRelay, 65535, 1));
  p.net.Introduce(*p.a, *p.b);
  p.net.Trickle(*p.a, *p.b);
  p.net.Trickle(*p.b, *p.a);
  ASSERT_TRUE(p.net.RunUntilState(*p.a, IceState::kConnected, 2s));
  auto sel = p.a->agent->SelectedPair();
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->base, 5u);
  EXPECT_EQ(sel->local.type, CandidateType::kRelay);
  ASSERT_TRUE(p.net.RunUntilState(*p.b, IceState::kConnected, 2s));
  EXPECT_EQ(p.b->agent->SelectedPair()->remote.type, CandidateType::kRelay);
}

TEST(IceAgent, BasesAndCandidatesThatAreRefusedOrIgnored) {
  IceAgent a(IceConfig{});
  EXPECT_TRUE(a.AddBase(1, Ep("192.0.2.1", 5000), CandidateType::kHost, std::nullopt, kStart));
  EXPECT_FALSE(a.AddBase(1, Ep("192.0.2.1", 5001), CandidateType::kHost, std::nullopt, kStart));
  EXPECT_FALSE(a.AddBase(2, Ep("0.0.0.0", 5001), CandidateType::kHost, std::nullopt, kStart));
  EXPECT_FALSE(a.AddBase(3, Ep("192.0.2.1", 5002), CandidateType::kServerReflexive, std::nullopt, kStart));
  a.SetRemoteCredentials("remote", "remote-password-0123456789", kStart);
  const char* ignored[] = {
      "candidate:1 2 udp 2130706431 192.0.2.9 9000 typ host",
      "candidate:1 1 tcp 2130706431 192.0.2.9 9 typ host tcptype active",
      "candidate:1 1 udp 2130706431 0a1b2c3d-0000-4000-8000-000000000000.local 9000 typ host",
      "candidate:1 1 udp 2130706431 2001:db8::9 9000 typ host",  // no IPv6 base
  };
  for (const char* line : ignored) {
    ASSERT_TRUE(a.AddRemoteCandidate(*ParseCandidate(line), kStart)) << line;
  }
  while (a.PollEvent()) {
  }
  EXPECT_FALSE(a.NextTimeout()) << "nothing to check";
  EXPECT_EQ(a.State(), IceState::kNew);
}

TEST(IceAgent, CloseStopsEverything) {
  Pair2 p;
  p.Setup();
  p.net.Trickle(*p.a, *p.b);
  p.net.Trickle(*p.b, *p.a);
  ASSERT_TRUE(p.net.RunUntilState(*p.a, IceState::kConnected, 2s));
  p.a->agent->Close(p.net.now);
  p.net.RunFor(1ms);
  EXPECT_EQ(p.a->LastState(), IceState::kClosed);
  EXPECT_FALSE(p.a->agent->NextTimeout());
  EXPECT_FALSE(p.a->agent->Send(Bytes{1}, p.net.now));
  EXPECT_FALSE(p.a->agent->SelectedPair());
}

TEST(IceAgent, StateNames) {
  const std::pair<IceState, const char*> names[] = {
      {IceState::kNew, "new"},
      {IceState::kChecking, "checking"},
      {IceState::kConnected, "connected"},
      {IceState::kCompleted, "completed"},
      {IceState::kDisconnected, "disconnected"},
      {IceState::kFailed, "failed"},
      {IceState::kClosed, "closed"},
  };
  for (const auto& [s, n] : names) EXPECT_EQ(IceStateName(s), n);
}

TEST(IceAgent, FreshCredentialsAreIceChars) {
  const IceCredentials a = NewIceCredentials(), b = NewIceCredentials();
  EXPECT_EQ(a.ufrag.size(), 8u);
  EXPECT_EQ(a.pwd.size(), 24u);
  EXPECT_NE(a.pwd, b.pwd);
  for (char c : a.ufrag + a.pwd) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/');
}

}  // namespace
}  // namespace fernlight::webrtc
