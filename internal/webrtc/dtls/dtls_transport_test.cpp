#include "internal/webrtc/dtls/dtls_transport.h"

#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "internal/webrtc/dtls/fake_dtls_network.h"

namespace fernlight::webrtc {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

template <class T>
std::vector<T> eventsOf(const std::vector<DtlsEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events) {
    if (const auto* t = std::get_if<T>(&e)) out.push_back(*t);
  }
  return out;
}

std::string failureOf(const std::vector<DtlsEvent>& events) {
  auto f = eventsOf<DtlsFailed>(events);
  return f.empty() ? std::string() : f.front().error.Text();
}

// Keys the transports' handshakes must never share with another run.
void expectAgreedKeys(FakeDtlsNetwork& net) {
  auto c = net.ClientKeys();
  auto s = net.ServerKeys();
  ASSERT_TRUE(c && s);
  EXPECT_EQ(*c, *s);
  EXPECT_EQ(c->profile, SrtpProfile::kAeadAes128Gcm);
  EXPECT_EQ(c->client_key.size(), 16u);
  EXPECT_EQ(c->server_key.size(), 16u);
  EXPECT_EQ(c->client_salt.size(), 12u);
  EXPECT_EQ(c->server_salt.size(), 12u);
  EXPECT_NE(c->client_key, c->server_key);
  EXPECT_NE(c->client_salt, c->server_salt);
}

TEST(DtlsTransport, HandshakeAgreesOnKeysAndSuite) {
  FakeDtlsNetwork net;
  EXPECT_EQ(net.Client().State(), DtlsState::kNew);
  ASSERT_TRUE(net.RunUntilConnected()) << failureOf(net.client_events) << " / " << failureOf(net.server_events);
  expectAgreedKeys(net);
  EXPECT_EQ(net.Client().CipherSuite(), "ECDHE-ECDSA-AES128-GCM-SHA256");
  EXPECT_EQ(net.Server().CipherSuite(), "ECDHE-ECDSA-AES128-GCM-SHA256");
  EXPECT_EQ(net.Client().Role(), DtlsRole::kClient);
  EXPECT_EQ(net.Server().Role(), DtlsRole::kServer);
  EXPECT_EQ(eventsOf<DtlsConnected>(net.client_events).size(), 1u);
  EXPECT_EQ(eventsOf<DtlsConnected>(net.server_events).size(), 1u);
  // The client spoke first; nothing was retransmitted on a clean wire.
  ASSERT_FALSE(net.client_sent.empty());
  EXPECT_EQ(net.client_sent.front()[0], 22) << "a handshake record";
  for (const auto& d : net.client_sent) EXPECT_LE(d.size(), kDtlsMtu);
  for (const auto& d : net.server_sent) EXPECT_LE(d.size(), kDtlsMtu);
  EXPECT_FALSE(net.Client().NextTimeout()) << "no timer once connected";
}

TEST(DtlsTransport, TwoHandshakesExportDifferentKeys) {
  FakeDtlsNetwork a, b;
  ASSERT_TRUE(a.RunUntilConnected());
  ASSERT_TRUE(b.RunUntilConnected());
  EXPECT_NE(a.ClientKeys()->client_key, b.ClientKeys()->client_key);
}

TEST(DtlsTransport, SmallMtuFragmentsTheFlights) {
  FakeDtlsNetwork net([](DtlsConfig& c, DtlsConfig& s) { c.mtu = s.mtu = 300; });
  ASSERT_TRUE(net.RunUntilConnected()) << failureOf(net.client_events) << failureOf(net.server_events);
  for (const auto& d : net.client_sent) EXPECT_LE(d.size(), 300u);
  for (const auto& d : net.server_sent) EXPECT_LE(d.size(), 300u);
  expectAgreedKeys(net);
}

TEST(DtlsTransport, ServerWaitsForTheClient) {
  FakeDtlsNetwork net;
  net.Server().Start(net.Now());
  EXPECT_FALSE(net.Server().PollTransmit());
  EXPECT_EQ(net.Server().State(), DtlsState::kConnecting);
  net.Client().Start(net.Now());
  EXPECT_TRUE(net.Client().PollTransmit()) << "the ClientHello";
  ASSERT_TRUE(net.Client().NextTimeout());
}

TEST(DtlsTransport, ApplicationDataBothWays) {
  FakeDtlsNetwork net;
  EXPECT_TRUE(net.Client().Send(bytes("early"), net.Now()).Is(errDtlsNotConnected));
  ASSERT_TRUE(net.RunUntilConnected());

  const std::vector<std::uint8_t> big(kDtlsMaxMessage, 0x5A);
  ASSERT_FALSE(net.Client().Send(bytes("hello server"), net.Now()));
  ASSERT_FALSE(net.Client().Send(big, net.Now()));
  ASSERT_FALSE(net.Server().Send(bytes("hello client"), net.Now()));
  base::Error tooBig = net.Client().Send(std::vector<std::uint8_t>(kDtlsMaxMessage + 1), net.Now());
  EXPECT_TRUE(tooBig);
  EXPECT_NE(tooBig.Text().find("over the limit"), std::string::npos);
  EXPECT_EQ(net.Client().State(), DtlsState::kConnected) << "a refused send leaves the connection up";

  net.Run([&] {
    return eventsOf<DtlsData>(net.server_events).size() == 2 && !eventsOf<DtlsData>(net.client_events).empty();
  });
  auto atServer = eventsOf<DtlsData>(net.server_events);
  auto atClient = eventsOf<DtlsData>(net.client_events);
  ASSERT_EQ(atServer.size(), 2u);
  EXPECT_EQ(atServer[0].data, bytes("hello server"));
  EXPECT_EQ(atServer[1].data, big);
  ASSERT_EQ(atClient.size(), 1u);
  EXPECT_EQ(atClient[0].data, bytes("hello client"));
  // Application data is encrypted on the wire.
  const std::string wire(net.client_sent.back().begin(), net.client_sent.back().end());
  EXPECT_EQ(net.client_sent.back()[0], 23);
  EXPECT_EQ(wire.find(std::string(64, 0x5A)), std::string::npos);
}

TEST(DtlsTransport, RefusesAWrongFingerprint) {
  struct tc {
    const char* name;
    bool clientWrong;
  };
  for (const tc c : {tc{"client checks", true}, tc{"server checks", false}}) {
    SCOPED_TRACE(c.name);
    auto other = Certificate::Generate();
    ASSERT_TRUE(other);
    FakeDtlsNetwork net([&](DtlsConfig& client, DtlsConfig& server) {
      (c.clientWrong ? client : server).remote_fingerprint = other->Fingerprint();
    });
    net.Run([&] { return net.Client().State() == DtlsState::kFailed && net.Server().State() == DtlsState::kFailed; });
    const auto& checker = c.clientWrong ? net.client_events : net.server_events;
    const auto& peer = c.clientWrong ? net.server_events : net.client_events;
    EXPECT_NE(failureOf(checker).find("does not match the fingerprint from its SDP"), std::string::npos)
        << failureOf(checker);
    EXPECT_NE(failureOf(checker).find(other->Fingerprint().ToString()), std::string::npos);
    EXPECT_NE(failureOf(peer).find("the peer sent the alert"), std::string::npos) << failureOf(peer);
    EXPECT_TRUE(eventsOf<DtlsConnected>(checker).empty());
    EXPECT_TRUE(eventsOf<DtlsConnected>(peer).empty());
    EXPECT_EQ(eventsOf<DtlsFailed>(checker).size(), 1u);
    EXPECT_FALSE(net.Client().NextTimeout());
  }
}

TEST(DtlsTransport, AcceptsOtherFingerprintHashes) {
  for (const char* hash : {"sha-1", "sha-384", "sha-512"}) {
    SCOPED_TRACE(hash);
    auto serverCert = Certificate::Generate();
    auto clientCert = Certificate::Generate();
    ASSERT_TRUE(serverCert && clientCert);
    auto fp = FingerprintOf(serverCert->DER(), hash);
    ASSERT_TRUE(fp);
    DtlsConfig c;
    c.remote_fingerprint = *fp;
    DtlsConfig s;
    s.role = DtlsRole::kServer;
    s.remote_fingerprint = clientCert->Fingerprint();
    auto client = DtlsTransport::Create(*clientCert, c);
    auto server = DtlsTransport::Create(*serverCert, s);
    ASSERT_TRUE(client && server);
    base::MonoTime now{};
    client->Start(now);
    server->Start(now);
    for (int i = 0; i < 20 && client->State() != DtlsState::kConnected; ++i) {
      while (auto d = client->PollTransmit()) server->HandleDatagram(*d, now);
      while (auto d = server->PollTransmit()) client->HandleDatagram(*d, now);
    }
    EXPECT_EQ(client->State(), DtlsState::kConnected);
    EXPECT_EQ(server->State(), DtlsState::kConnected);
  }
}

TEST(DtlsTransport, CreateRefusesBadConfig) {
  auto cert = Certificate::Generate();
  ASSERT_TRUE(cert);
  DtlsConfig none;
  auto r = DtlsTransport::Create(*cert, none);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("no fingerprint"), std::string::npos);

  DtlsConfig md5;
  md5.remote_fingerprint = {"md5", std::vector<std::uint8_t>(16, 1)};
  EXPECT_FALSE(DtlsTransport::Create(*cert, md5));

  DtlsConfig tiny;
  tiny.remote_fingerprint = cert->Fingerprint();
  tiny.mtu = 20;
  r = DtlsTransport::Create(*cert, tiny);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("MTU"), std::string::npos);
}

bool hasChangeCipherSpec(const std::vector<std::uint8_t>& d) {
  for (std::size_t i = 0; i + 13 <= d.size(); i += 13 + (d[i + 11] << 8 | d[i + 12])) {
    if (d[i] == 20) return true;
  }
  return false;
}

// Every flight delivered back to front, and every datagram twice. A
// ChangeCipherSpec that comes before the messages it follows is dropped by
// OpenSSL and comes back with the flight's retransmission; the handshake
// records alone are put back in order without one.
//
// OpenSSL keeps its retransmission timer on the real clock and also acts on it
// by itself, whenever it reads a record after the time-out passed: a case that
// counts retransmissions takes the longest time-out, which no slow machine
// reaches, and only the case that needs a retransmission takes the shortest.
TEST(DtlsTransport, SurvivesReorderingAndDuplicates) {
  struct tc {
    const char* name;
    std::function<std::vector<WireDatagram>(std::vector<WireDatagram>)> wire;
    bool retransmits;
  };
  const tc cases[] = {
      {"handshake records reversed",
       [](std::vector<WireDatagram> b) {
         // Reverses the datagrams of plain handshake records among themselves,
         // keeping the place of those with a ChangeCipherSpec.
         std::vector<std::size_t> at;
         for (std::size_t i = 0; i < b.size(); ++i) {
           if (!hasChangeCipherSpec(b[i].bytes)) at.push_back(i);
         }
         for (std::size_t i = 0; i < at.size() / 2; ++i) std::swap(b[at[i]], b[at[at.size() - 1 - i]]);
         return b;
       },
       false},
      {"everything reversed",
       [](std::vector<WireDatagram> b) {
         std::reverse(b.begin(), b.end());
         return b;
       },
       true},
      {"duplicated",
       [](std::vector<WireDatagram> b) {
         std::vector<WireDatagram> out;
         for (auto& d : b) {
           out.push_back(d);
           out.push_back(d);
         }
         return out;
       },
       false},
      {"duplicated late",
       [](std::vector<WireDatagram> b) {
         auto copy = b;
         b.insert(b.end(), copy.begin(), copy.end());
         return b;
       },
       false},
  };
  constexpr auto kNever = 60s;  // the longest time-out there is
  FakeDtlsNetwork clean([&](DtlsConfig& cl, DtlsConfig& s) {
    cl.mtu = s.mtu = 256;
    cl.retransmit_timeout = s.retransmit_timeout = kNever;
  });
  ASSERT_TRUE(clean.RunUntilConnected());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Small records so that flights span several datagrams worth reordering.
    FakeDtlsNetwork net([&](DtlsConfig& cl, DtlsConfig& s) {
      cl.mtu = s.mtu = 256;
      cl.retransmit_timeout = s.retransmit_timeout = c.retransmits ? 50ms : kNever;
      cl.handshake_timeout = s.handshake_timeout = 24h;
    });
    net.wire = c.wire;
    ASSERT_TRUE(net.RunUntilConnected()) << failureOf(net.client_events) << failureOf(net.server_events);
    expectAgreedKeys(net);
    if (!c.retransmits) {
      EXPECT_EQ(net.client_sent.size(), clean.client_sent.size()) << "no retransmission";
    }
  }
}

// Lost handshake datagrams come back through retransmission. OpenSSL decides on
// its own clock when a retransmission is due, so each of these waits for the
// shortest time-out (50 ms) in real time; the fake clock only says when to ask.
TEST(DtlsTransport, RetransmitsLostFlights) {
  // At the usual MTU each flight is one datagram: the client sends 0
  // (ClientHello) and 1 (Certificate ... Finished), the server 0 (ServerHello
  // ... ServerHelloDone) and 1 (ChangeCipherSpec, Finished); later indexes are
  // retransmissions. At 256 bytes the server's first flight takes three.
  struct tc {
    const char* name;
    bool fromClient;
    std::vector<std::size_t> drop;  // the sender's datagram indexes the wire loses
    std::size_t mtu = kDtlsMtu;
  };
  const tc cases[] = {
      {"ClientHello", true, {0}},
      {"ClientHello and its first retransmission", true, {0, 1}},
      {"server's first flight", false, {0}},
      {"server's first flight three times", false, {0, 1, 2}},
      {"client's second flight", true, {1}},
      {"server's final flight", false, {1}},
      {"the middle of the server's first flight", false, {1}, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDtlsNetwork net([&](DtlsConfig& cl, DtlsConfig& s) {
      cl.mtu = s.mtu = c.mtu;
      cl.retransmit_timeout = s.retransmit_timeout = 50ms;
      // The fake clock jumps ahead while OpenSSL's real one catches up.
      cl.handshake_timeout = s.handshake_timeout = 24h;
    });
    std::size_t dropped = 0;
    net.wire = [&](std::vector<WireDatagram> b) {
      std::vector<WireDatagram> out;
      for (auto& d : b) {
        if (d.from_client == c.fromClient && std::find(c.drop.begin(), c.drop.end(), d.index) != c.drop.end()) {
          ++dropped;
          continue;
        }
        out.push_back(std::move(d));
      }
      return out;
    };
    ASSERT_TRUE(net.RunUntilConnected()) << failureOf(net.client_events) << failureOf(net.server_events);
    EXPECT_EQ(dropped, c.drop.size());
    expectAgreedKeys(net);
  }
}

TEST(DtlsTransport, HandshakeTimesOutOnTheCallersClock) {
  FakeDtlsNetwork net([](DtlsConfig& c, DtlsConfig&) { c.handshake_timeout = 10s; });
  net.wire = [](std::vector<WireDatagram>) { return std::vector<WireDatagram>{}; };
  const base::MonoTime start = net.Now();
  net.Run([&] { return net.Client().State() == DtlsState::kFailed; });
  EXPECT_EQ(net.Client().State(), DtlsState::kFailed);
  EXPECT_NE(failureOf(net.client_events).find("timed out after 10s"), std::string::npos)
      << failureOf(net.client_events);
  EXPECT_EQ(net.Now(), start + 10s);
  EXPECT_FALSE(net.Client().NextTimeout());
}

std::vector<std::uint8_t> randomBytes(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  if (n) RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// Garbage that looks like DTLS by its first byte, and a few records with sound
// headers and nonsense inside; among them protected records too short for any
// cipher's tag, which some OpenSSL 3.0 releases let break the connection.
std::vector<std::vector<std::uint8_t>> garbage() {
  std::vector<std::vector<std::uint8_t>> out;
  for (int i = 0; i < 200; ++i) {
    auto b = randomBytes(1 + static_cast<std::size_t>(i * 7 % 1500));
    b[0] = static_cast<std::uint8_t>(20 + i % 44);
    out.push_back(std::move(b));
  }
  // type, version FE FD, epoch, sequence, length, body
  const std::uint8_t types[] = {20, 21, 22, 23};
  for (std::uint8_t type : types) {
    for (std::uint16_t epoch : {0, 1, 7}) {
      for (std::uint16_t len : {0, 1, 12, 100, 0xFFFF}) {
        std::vector<std::uint8_t> r = {
            type, 0xFE, 0xFD, static_cast<std::uint8_t>(epoch >> 8), static_cast<std::uint8_t>(epoch), 0, 0, 0,
            0,    0,    9,    static_cast<std::uint8_t>(len >> 8),   static_cast<std::uint8_t>(len)};
        auto body = randomBytes(std::min<std::size_t>(len, 100));
        r.insert(r.end(), body.begin(), body.end());
        out.push_back(r);
      }
    }
  }
  out.push_back({22});
  out.push_back({22, 0xFE});
  out.push_back({0x00, 0x01, 0x00, 0x00});  // STUN: not ours
  out.push_back({0x80, 0x60});              // RTP: not ours
  out.push_back({});
  return out;
}

TEST(DtlsTransport, GarbageIsDroppedAfterTheHandshake) {
  FakeDtlsNetwork net;
  ASSERT_TRUE(net.RunUntilConnected());
  for (const auto& g : garbage()) {
    net.Client().HandleDatagram(g, net.Now());
    net.Server().HandleDatagram(g, net.Now());
  }
  net.Collect();
  EXPECT_EQ(net.Client().State(), DtlsState::kConnected) << failureOf(net.client_events);
  EXPECT_EQ(net.Server().State(), DtlsState::kConnected) << failureOf(net.server_events);
  EXPECT_TRUE(eventsOf<DtlsData>(net.client_events).empty());
  EXPECT_TRUE(eventsOf<DtlsData>(net.server_events).empty());
  // A record from the wire cut short or bit-flipped does not authenticate.
  ASSERT_FALSE(net.Client().Send(bytes("real"), net.Now()));
  auto rec = net.Client().PollTransmit();
  ASSERT_TRUE(rec);
  auto flipped = *rec;
  flipped.back() ^= 1;
  net.Server().HandleDatagram(flipped, net.Now());
  net.Server().HandleDatagram(std::span(*rec).first(rec->size() - 3), net.Now());
  net.Server().HandleDatagram(*rec, net.Now());
  net.Server().HandleDatagram(*rec, net.Now());  // a replay
  net.Collect();
  auto data = eventsOf<DtlsData>(net.server_events);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].data, bytes("real"));
  EXPECT_EQ(net.Server().State(), DtlsState::kConnected);
}

// A datagram handed back after it went is the storage of a later record; one
// still held by the caller never is, and every record decrypts as sent.
TEST(DtlsTransport, RecycledDatagramsCarryLaterRecords) {
  FakeDtlsNetwork net;
  ASSERT_TRUE(net.RunUntilConnected());
  const std::vector<std::uint8_t> first(kDtlsMaxMessage, 0x11), second(300, 0x22), third(kDtlsMaxMessage, 0x33);
  ASSERT_FALSE(net.Client().Send(first, net.Now()));
  auto a = net.Client().PollTransmit();
  ASSERT_TRUE(a);
  const std::vector<std::uint8_t> aSent = *a;
  const std::uint8_t* aStorage = a->data();
  net.Client().Recycle(std::move(*a));

  ASSERT_FALSE(net.Client().Send(second, net.Now()));
  auto b = net.Client().PollTransmit();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->data(), aStorage) << "the recycled storage carries the next record";
  // Held, not given back: the next record must not land in it.
  ASSERT_FALSE(net.Client().Send(third, net.Now()));
  auto c = net.Client().PollTransmit();
  ASSERT_TRUE(c);
  EXPECT_NE(c->data(), b->data());

  net.Server().HandleDatagram(aSent, net.Now());
  net.Server().HandleDatagram(*b, net.Now());
  net.Server().HandleDatagram(*c, net.Now());
  net.Collect();
  auto data = eventsOf<DtlsData>(net.server_events);
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0].data, first);
  EXPECT_EQ(data[1].data, second);
  EXPECT_EQ(data[2].data, third);
}

TEST(DtlsTransport, GarbageDuringTheHandshakeNeverCrashes) {
  // Interleaved with every delivery; the handshake either completes or fails
  // with a reason, and never hangs.
  FakeDtlsNetwork net([](DtlsConfig& c, DtlsConfig& s) { c.handshake_timeout = s.handshake_timeout = 5s; });
  const auto junk = garbage();
  std::size_t next = 0;
  net.wire = [&](std::vector<WireDatagram> b) {
    std::vector<WireDatagram> out;
    for (auto& d : b) {
      for (int k = 0; k < 3; ++k) {
        WireDatagram g = d;
        g.bytes = junk[next++ % junk.size()];
        out.push_back(std::move(g));
      }
      out.push_back(std::move(d));
    }
    return out;
  };
  const bool ended = net.Run([&] {
    const auto done = [](DtlsState s) { return s == DtlsState::kConnected || s == DtlsState::kFailed; };
    return done(net.Client().State()) && done(net.Server().State());
  });
  EXPECT_TRUE(ended);
  if (net.Client().State() == DtlsState::kFailed) {
    EXPECT_FALSE(failureOf(net.client_events).empty());
  }
  if (net.Server().State() == DtlsState::kFailed) {
    EXPECT_FALSE(failureOf(net.server_events).empty());
  }
}

TEST(DtlsTransport, GarbageInsteadOfAHandshake) {
  for (const auto& g : garbage()) {
    FakeDtlsNetwork net;
    net.Server().HandleDatagram(g, net.Now());
    net.Client().Start(net.Now());
    net.Client().HandleDatagram(g, net.Now());
    net.Collect();
    EXPECT_NE(net.Server().State(), DtlsState::kConnected);
    EXPECT_NE(net.Client().State(), DtlsState::kConnected);
  }
}

TEST(DtlsTransport, CloseSendsCloseNotify) {
  FakeDtlsNetwork net;
  ASSERT_TRUE(net.RunUntilConnected());
  net.Client().Close(net.Now());
  EXPECT_EQ(net.Client().State(), DtlsState::kClosed);
  net.Run([&] { return net.Server().State() == DtlsState::kClosed; });
  EXPECT_EQ(net.Server().State(), DtlsState::kClosed);
  EXPECT_EQ(eventsOf<DtlsClosed>(net.client_events).size(), 1u);
  EXPECT_EQ(eventsOf<DtlsClosed>(net.server_events).size(), 1u);
  EXPECT_TRUE(eventsOf<DtlsFailed>(net.server_events).empty());
  EXPECT_TRUE(net.Client().Send(bytes("late"), net.Now()).Is(errDtlsNotConnected));
  EXPECT_TRUE(net.Server().Send(bytes("late"), net.Now()).Is(errDtlsNotConnected));
  net.Client().Close(net.Now());
  net.Collect();
  EXPECT_EQ(eventsOf<DtlsClosed>(net.client_events).size(), 1u) << "closed once";
  EXPECT_FALSE(net.Client().NextTimeout());
  EXPECT_FALSE(net.Server().NextTimeout());
}

TEST(DtlsTransport, CloseDuringTheHandshake) {
  FakeDtlsNetwork net;
  net.Client().Start(net.Now());
  net.Client().Close(net.Now());
  net.Collect();
  EXPECT_EQ(net.Client().State(), DtlsState::kClosed);
  EXPECT_EQ(eventsOf<DtlsClosed>(net.client_events).size(), 1u);
  EXPECT_FALSE(net.Client().NextTimeout());
}

}  // namespace
}  // namespace fernlight::webrtc
