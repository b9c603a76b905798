#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/webrtc/ice/ice_candidate.h"

namespace fernlight::webrtc {
namespace {

using boost::asio::ip::make_address;

TEST(ParseCandidate, ChromiumServerReflexive) {
  auto c = ParseCandidate(
      "candidate:842163049 1 udp 1677729535 192.0.2.7 54321 typ srflx raddr 0.0.0.0 rport 0 generation 0 ufrag "
      "abcd network-cost 999");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->foundation, "842163049");
  EXPECT_EQ(c->component, 1);
  EXPECT_EQ(c->transport, IceTransport::kUdp);
  EXPECT_EQ(c->priority, 1677729535u);
  EXPECT_EQ(c->address, make_address("192.0.2.7"));
  EXPECT_EQ(c->port, 54321);
  EXPECT_EQ(c->type, CandidateType::kServerReflexive);
  EXPECT_EQ(c->related_address, make_address("0.0.0.0"));
  EXPECT_EQ(c->related_port, 0);
  EXPECT_TRUE(c->Resolved());
  const std::vector<std::pair<std::string, std::string>> ext = {
      {"generation", "0"}, {"ufrag", "abcd"}, {"network-cost", "999"}};
  EXPECT_EQ(c->extensions, ext);
  EXPECT_EQ(FormatCandidate(*c),
            "candidate:842163049 1 udp 1677729535 192.0.2.7 54321 typ srflx raddr 0.0.0.0 rport 0 generation 0 "
            "ufrag abcd network-cost 999");
}

TEST(ParseCandidate, Forms) {
  struct Case {
    std::string line;
    CandidateType type;
    std::string address;  // or the host name
    bool resolved;
    std::string formatted;
  };
  const Case cases[] = {
      {"1 1 UDP 2130706431 10.0.1.1 8998 typ host", CandidateType::kHost, "10.0.1.1", true,
       "candidate:1 1 udp 2130706431 10.0.1.1 8998 typ host"},
      {"a=candidate:2 1 udp 16777215 2001:db8::9 3478 typ relay raddr 203.0.113.4 rport 40000\r\n",
       CandidateType::kRelay, "2001:db8::9", true,
       "candidate:2 1 udp 16777215 2001:db8::9 3478 typ relay raddr 203.0.113.4 rport 40000"},
      {"candidate:3 1 udp 2122260223 6f2b7a3c-1b2d-4e5f-9a8b-7c6d5e4f3a2b.local 55000 typ host generation 0",
       CandidateType::kHost, "6f2b7a3c-1b2d-4e5f-9a8b-7c6d5e4f3a2b.local", false,
       "candidate:3 1 udp 2122260223 6f2b7a3c-1b2d-4e5f-9a8b-7c6d5e4f3a2b.local 55000 typ host generation 0"},
      {"candidate:4 1 tcp 1518280447 192.0.2.8 9 typ host tcptype active generation 0", CandidateType::kHost,
       "192.0.2.8", true, "candidate:4 1 tcp 1518280447 192.0.2.8 9 typ host tcptype active generation 0"},
      {"candidate:a+/B 1 udp 1845501695 198.51.100.3 61000 typ prflx raddr 10.0.0.2 rport 5000",
       CandidateType::kPeerReflexive, "198.51.100.3", true,
       "candidate:a+/B 1 udp 1845501695 198.51.100.3 61000 typ prflx raddr 10.0.0.2 rport 5000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = ParseCandidate(c.line);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->type, c.type);
    EXPECT_EQ(got->Resolved(), c.resolved);
    if (c.resolved) {
      EXPECT_EQ(got->address, make_address(c.address));
    } else {
      EXPECT_EQ(got->hostname, c.address);
    }
    EXPECT_EQ(FormatCandidate(*got), c.formatted);
    auto again = ParseCandidate(FormatCandidate(*got));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *got);
  }
}

TEST(ParseCandidate, RefusesBadLines) {
  const char* bad[] = {
      "",
      "candidate:1 1 udp 2130706431 10.0.1.1 8998 typ",
      "candidate:1 1 sctp 2130706431 10.0.1.1 8998 typ host",
      "candidate:1 0 udp 2130706431 10.0.1.1 8998 typ host",
      "candidate:1 257 udp 2130706431 10.0.1.1 8998 typ host",
      "candidate:1 1 udp 0 10.0.1.1 8998 typ host",
      "candidate:1 1 udp 4294967295 10.0.1.1 8998 typ host",
      "candidate:1 1 udp 12345678901 10.0.1.1 8998 typ host",
      "candidate:1 1 udp 2130706431 10.0.1.1 65536 typ host",
      "candidate:1 1 udp 2130706431 10.0.1.1 -1 typ host",
      "candidate:1 1 udp 2130706431 10.0.1.1 8998 type host",
      "candidate:1 1 udp 2130706431 10.0.1.1 8998 typ nat",
      "candidate:1 1 udp 2130706431 10.0.1.1 8998 typ host generation",
      "candidate:1 1 udp 2130706431 10.0.1.1 8998 typ srflx raddr 1.2.3.4 rport 99999",
      "candidate:1 1 udp 2130706431 10.0.1.1 8998 typ host ufrag x raddr 1.2.3.4",
      "candidate:1 1 udp 2130706431 10.0.1.1:80 8998 typ host",
      "candidate:1 1 udp 2130706431 [2001:db8::1] 8998 typ host",
      "candidate:1 1 udp 2130706431 2001:db8::1:80:: 8998 typ host",
      "candidate:1 1 udp 2130706431 1.2.3.4 8998 typ srflx raddr 1.2.3.4:5 rport 1",
      "candidate:f=o 1 udp 2130706431 10.0.1.1 8998 typ host",
      "candidate:1 1 tcp 2130706431 10.0.1.1 9 typ host tcptype sideways",
  };
  for (const char* line : bad) {
    auto c = ParseCandidate(line);
    EXPECT_FALSE(c) << line;
    if (!c) {
      EXPECT_TRUE(c.error().Text().starts_with("bad candidate ") || c.error().Text().starts_with("candidate "))
          << c.error().Text();
    }
  }
  EXPECT_EQ(ParseCandidate("candidate:1 1 sctp 2130706431 10.0.1.1 8998 typ host").error().Text(),
            "bad candidate \"candidate:1 1 sctp 2130706431 10.0.1.1 8998 typ host\": transport \"sctp\" not supported");
}

TEST(CandidatePriority, FormulaAndTypeOrder) {
  EXPECT_EQ(CandidatePriority(CandidateType::kHost, 65535, 1), 2130706431u);
  EXPECT_EQ(CandidatePriority(CandidateType::kServerReflexive, 65535, 1), 1694498815u);
  EXPECT_EQ(CandidatePriority(CandidateType::kPeerReflexive, 65535, 1), 1862270975u);
  EXPECT_EQ(CandidatePriority(CandidateType::kRelay, 65535, 1), 16777215u);
  EXPECT_EQ(CandidatePriority(CandidateType::kHost, 0, 2), (126u << 24) + 254);
  EXPECT_GT(CandidatePriority(CandidateType::kRelay, 0, 1), CandidatePriority(CandidateType::kRelay, 0, 2));
  // Every type outranks the next whatever the local preference.
  EXPECT_GT(CandidatePriority(CandidateType::kHost, 0, 256),
            CandidatePriority(CandidateType::kPeerReflexive, 65535, 1));
  EXPECT_GT(CandidatePriority(CandidateType::kPeerReflexive, 0, 256),
            CandidatePriority(CandidateType::kServerReflexive, 65535, 1));
  EXPECT_GT(CandidatePriority(CandidateType::kServerReflexive, 0, 256),
            CandidatePriority(CandidateType::kRelay, 65535, 1));
}

TEST(CandidatePriority, PairPriority) {
  // 2^32*MIN(G,D) + 2*MAX(G,D) + (G>D?1:0)
  EXPECT_EQ(PairPriority(10, 20), (10ull << 32) + 40);
  EXPECT_EQ(PairPriority(20, 10), (10ull << 32) + 41);
  EXPECT_EQ(PairPriority(0x7FFFFFFF, 0x7FFFFFFF), (0x7FFFFFFFull << 32) + 2ull * 0x7FFFFFFF);
}

TEST(Foundation, SameForSameTypeBaseServerAndTransport) {
  const auto a = make_address("192.168.1.2");
  const auto b = make_address("192.168.1.3");
  const auto s = make_address("198.51.100.1");
  const auto f = ComputeFoundation(CandidateType::kServerReflexive, a, s, IceTransport::kUdp);
  EXPECT_EQ(f, ComputeFoundation(CandidateType::kServerReflexive, a, s, IceTransport::kUdp));
  EXPECT_NE(f, ComputeFoundation(CandidateType::kServerReflexive, b, s, IceTransport::kUdp));
  EXPECT_NE(f, ComputeFoundation(CandidateType::kServerReflexive, a, std::nullopt, IceTransport::kUdp));
  EXPECT_NE(f, ComputeFoundation(CandidateType::kHost, a, s, IceTransport::kUdp));
  EXPECT_NE(f, ComputeFoundation(CandidateType::kServerReflexive, a, s, IceTransport::kTcp));
  auto parsed = ParseCandidate(fmt::format("{} 1 udp 1 192.0.2.1 1 typ host", f));
  EXPECT_TRUE(parsed) << "foundation must be ice-chars";
}

}  // namespace
}  // namespace fernlight::webrtc
