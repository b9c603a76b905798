#include "internal/webrtc/dtls/srtp_session.h"

#include <openssl/rand.h>

#include <gtest/gtest.h>

#include "internal/webrtc/dtls/fake_dtls_network.h"

namespace fernlight::webrtc {
namespace {

// A plain RTP packet: version 2, payload type 102, the sequence number given.
std::vector<std::uint8_t> rtpPacket(std::uint16_t seq, std::uint32_t ssrc = 0x11223344, std::size_t payload = 1200) {
  std::vector<std::uint8_t> p = {0x80,
                                 102,
                                 static_cast<std::uint8_t>(seq >> 8),
                                 static_cast<std::uint8_t>(seq),
                                 0,
                                 0,
                                 0x10,
                                 0x00,
                                 static_cast<std::uint8_t>(ssrc >> 24),
                                 static_cast<std::uint8_t>(ssrc >> 16),
                                 static_cast<std::uint8_t>(ssrc >> 8),
                                 static_cast<std::uint8_t>(ssrc)};
  for (std::size_t i = 0; i < payload; ++i) p.push_back(static_cast<std::uint8_t>(i * 31 + seq));
  return p;
}

// A receiver report with one block.
std::vector<std::uint8_t> rtcpReceiverReport(std::uint32_t ssrc = 0x55667788) {
  std::vector<std::uint8_t> p = {0x81,
                                 201,
                                 0,
                                 7,
                                 static_cast<std::uint8_t>(ssrc >> 24),
                                 static_cast<std::uint8_t>(ssrc >> 16),
                                 static_cast<std::uint8_t>(ssrc >> 8),
                                 static_cast<std::uint8_t>(ssrc)};
  for (int i = 0; i < 24; ++i) p.push_back(static_cast<std::uint8_t>(i));
  return p;
}

struct sessions {
  SrtpSession client;
  SrtpSession server;
};

sessions fromHandshake() {
  FakeDtlsNetwork net;
  if (!net.RunUntilConnected()) throw std::runtime_error("handshake failed");
  auto c = SrtpSession::Create(*net.ClientKeys(), DtlsRole::kClient);
  auto s = SrtpSession::Create(*net.ServerKeys(), DtlsRole::kServer);
  if (!c || !s) throw std::runtime_error("SRTP set-up failed");
  return {std::move(*c), std::move(*s)};
}

SrtpKeys randomKeys(SrtpProfile profile) {
  SrtpKeys k;
  k.profile = profile;
  for (auto* v : {&k.client_key, &k.server_key}) v->resize(SrtpKeyLength(profile));
  for (auto* v : {&k.client_salt, &k.server_salt}) v->resize(SrtpSaltLength(profile));
  for (auto* v : {&k.client_key, &k.server_key, &k.client_salt, &k.server_salt}) {
    RAND_bytes(v->data(), static_cast<int>(v->size()));
  }
  return k;
}

const SrtpError* srtpErr(const base::Error& e) { return e.As<SrtpError>(); }

TEST(SrtpSession, KeysFromARealHandshakeWorkBothWays) {
  auto s = fromHandshake();
  EXPECT_EQ(s.client.Profile(), SrtpProfile::kAeadAes128Gcm);
  const auto plain = rtpPacket(1000);
  auto p = plain;
  ASSERT_FALSE(s.client.ProtectRtp(p));
  EXPECT_EQ(p.size(), plain.size() + 16) << "the GCM tag";
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 12, p.begin())) << "the header stays in the clear";
  EXPECT_NE(std::vector(p.begin() + 12, p.begin() + 100), std::vector(plain.begin() + 12, plain.begin() + 100));
  ASSERT_FALSE(s.server.UnprotectRtp(p));
  EXPECT_EQ(p, plain);

  // And the other way, RTP and RTCP.
  auto back = rtpPacket(7, 0xAABBCCDD);
  ASSERT_FALSE(s.server.ProtectRtp(back));
  ASSERT_FALSE(s.client.UnprotectRtp(back));
  EXPECT_EQ(back, rtpPacket(7, 0xAABBCCDD));
  auto rr = rtcpReceiverReport();
  ASSERT_FALSE(s.server.ProtectRtcp(rr));
  EXPECT_GT(rr.size(), rtcpReceiverReport().size());
  ASSERT_FALSE(s.client.UnprotectRtcp(rr));
  EXPECT_EQ(rr, rtcpReceiverReport());
}

TEST(SrtpSession, OurOwnPacketsDoNotUnprotectWithOurInboundKey) {
  auto s = fromHandshake();
  auto p = rtpPacket(1);
  ASSERT_FALSE(s.client.ProtectRtp(p));
  base::Error err = s.client.UnprotectRtp(p);
  ASSERT_TRUE(err);
  ASSERT_TRUE(srtpErr(err));
  EXPECT_TRUE(srtpErr(err)->IsAuthFailure());
}

TEST(SrtpSession, EveryProfile) {
  for (SrtpProfile profile : {SrtpProfile::kAeadAes128Gcm, SrtpProfile::kAes128CmHmacSha1_80}) {
    SCOPED_TRACE(SrtpProfileName(profile));
    const auto keys = randomKeys(profile);
    auto c = SrtpSession::Create(keys, DtlsRole::kClient);
    auto s = SrtpSession::Create(keys, DtlsRole::kServer);
    ASSERT_TRUE(c && s);
    for (std::uint16_t seq = 65530; seq != 5; ++seq) {  // across the wrap
      auto p = rtpPacket(seq);
      ASSERT_FALSE(c->ProtectRtp(p));
      EXPECT_EQ(p.size(), rtpPacket(seq).size() + (profile == SrtpProfile::kAeadAes128Gcm ? 16 : 10));
      ASSERT_FALSE(s->UnprotectRtp(p)) << seq;
      EXPECT_EQ(p, rtpPacket(seq));
    }
    auto rr = rtcpReceiverReport();
    ASSERT_FALSE(c->ProtectRtcp(rr));
    ASSERT_FALSE(s->UnprotectRtcp(rr));
    EXPECT_EQ(rr, rtcpReceiverReport());
  }
}

TEST(SrtpSession, ReplayIsRejectedInbound) {
  auto s = fromHandshake();
  auto p = rtpPacket(42);
  ASSERT_FALSE(s.client.ProtectRtp(p));
  auto again = p;
  ASSERT_FALSE(s.server.UnprotectRtp(p));
  base::Error err = s.server.UnprotectRtp(again);
  ASSERT_TRUE(err);
  ASSERT_TRUE(srtpErr(err));
  EXPECT_TRUE(srtpErr(err)->IsReplay());
  EXPECT_NE(err.Text().find("srtp_err_status_replay_fail"), std::string::npos) << err.Text();

  auto rr = rtcpReceiverReport();
  ASSERT_FALSE(s.server.ProtectRtcp(rr));
  auto rr2 = rr;
  ASSERT_FALSE(s.client.UnprotectRtcp(rr));
  err = s.client.UnprotectRtcp(rr2);
  ASSERT_TRUE(srtpErr(err));
  EXPECT_TRUE(srtpErr(err)->IsReplay());
}

TEST(SrtpSession, RepeatTransmissionIsAllowed) {
  auto s = fromHandshake();
  // Later packets first, then a retransmission of an earlier one, as NACK does.
  for (std::uint16_t seq = 100; seq < 120; ++seq) {
    auto p = rtpPacket(seq);
    ASSERT_FALSE(s.client.ProtectRtp(p));
  }
  auto first = rtpPacket(105);
  auto second = rtpPacket(105);
  ASSERT_FALSE(s.client.ProtectRtp(first));
  ASSERT_FALSE(s.client.ProtectRtp(second));
  EXPECT_EQ(first, second) << "the same index gives the same bytes";
  ASSERT_FALSE(s.server.UnprotectRtp(first));
  EXPECT_EQ(first, rtpPacket(105));
}

TEST(SrtpSession, TamperedAndMalformedPacketsFail) {
  auto s = fromHandshake();
  auto p = rtpPacket(9);
  ASSERT_FALSE(s.client.ProtectRtp(p));
  for (std::size_t at : {std::size_t{1}, std::size_t{20}, p.size() - 1}) {
    auto t = p;
    t[at] ^= 0x40;
    base::Error err = s.server.UnprotectRtp(t);
    ASSERT_TRUE(err) << at;
    ASSERT_TRUE(srtpErr(err));
    EXPECT_TRUE(srtpErr(err)->IsAuthFailure()) << err.Text();
    EXPECT_EQ(t.size(), p.size());
  }
  // The untouched packet still unprotects: failures did not move the replay window.
  ASSERT_FALSE(s.server.UnprotectRtp(p));
  const std::vector<std::vector<std::uint8_t>> junk = {
      {},
      {0x80},
      {0x80, 102},
      std::vector<std::uint8_t>(11, 0x80),
      std::vector<std::uint8_t>(12, 0x80),
      {0x8F, 102, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4},                          // 15 CSRCs that are not there
      {0x90, 102, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4, 0xBE, 0xDE, 0xFF, 0xFF},  // extension past the end
  };
  for (auto j : junk) {
    auto copy = j;
    EXPECT_TRUE(s.server.UnprotectRtp(copy)) << j.size();
    copy = j;
    EXPECT_TRUE(s.server.UnprotectRtcp(copy)) << j.size();
  }
  std::vector<std::uint8_t> tooSmall(20, 0x80);
  auto n = s.client.ProtectRtp(std::span<std::uint8_t>(tooSmall), tooSmall.size());
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().Text().find("no room"), std::string::npos);
}

TEST(SrtpSession, RefusesKeysOfTheWrongLength) {
  auto keys = randomKeys(SrtpProfile::kAeadAes128Gcm);
  keys.client_salt.resize(14);
  auto s = SrtpSession::Create(keys, DtlsRole::kClient);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("SRTP_AEAD_AES_128_GCM wants a 16-byte key and a 12-byte salt"), std::string::npos)
      << s.error().Text();
}

TEST(SrtpSession, StatusNames) {
  EXPECT_EQ(SrtpStatusName(0), "srtp_err_status_ok");
  EXPECT_EQ(SrtpStatusName(7), "srtp_err_status_auth_fail");
  EXPECT_EQ(SrtpStatusName(9), "srtp_err_status_replay_fail");
  EXPECT_EQ(SrtpStatusName(27), "srtp_err_status_pkt_idx_adv");
  EXPECT_EQ(SrtpStatusName(99), "srtp_err_status 99");
  EXPECT_FALSE(InitSrtp());
  EXPECT_FALSE(InitSrtp()) << "once, then the same outcome";
}

}  // namespace
}  // namespace fernlight::webrtc
