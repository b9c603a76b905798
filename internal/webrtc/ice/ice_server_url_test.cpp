#include "internal/webrtc/ice/ice_server_url.h"

#include <gtest/gtest.h>

namespace fernlight::webrtc {
namespace {

using S = IceServerScheme;
using T = IceServerTransport;

TEST(ParseIceServerURL, Accepts) {
  struct Case {
    const char* text;
    IceServerURL want;
  };
  const Case cases[] = {
      {"stun:stun.example.org", {S::kStun, "stun.example.org", 3478, T::kUdp}},
      {"stun:192.0.2.1:19302", {S::kStun, "192.0.2.1", 19302, T::kUdp}},
      {"STUN:Example.org", {S::kStun, "Example.org", 3478, T::kUdp}},
      {"stuns:example.org", {S::kStuns, "example.org", 5349, T::kTls}},
      {"turn:example.org", {S::kTurn, "example.org", 3478, T::kUdp}},
      {"turn:example.org:80?transport=tcp", {S::kTurn, "example.org", 80, T::kTcp}},
      {"turn:example.org?transport=udp", {S::kTurn, "example.org", 3478, T::kUdp}},
      {"TuRn:example.org?Transport=TCP", {S::kTurn, "example.org", 3478, T::kTcp}},
      {"turns:example.org", {S::kTurns, "example.org", 5349, T::kTls}},
      {"turns:example.org:443?transport=tcp", {S::kTurns, "example.org", 443, T::kTls}},
      {"turn:[::1]", {S::kTurn, "::1", 3478, T::kUdp}},
      {"turn:[2001:db8::7]:3479?transport=tcp", {S::kTurn, "2001:db8::7", 3479, T::kTcp}},
      {"stun:[::ffff:192.0.2.1]:1", {S::kStun, "::ffff:192.0.2.1", 1, T::kUdp}},
      {"turn:host_name-1.example~:65535", {S::kTurn, "host_name-1.example~", 65535, T::kUdp}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseIceServerURL(c.text);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseIceServerURL, Rejects) {
  struct Case {
    const char* text;
    const char* why;  // part of the error text
  };
  const Case cases[] = {
      {"", "no scheme"},
      {"example.org", "no scheme"},
      {"http:example.org", "unknown scheme \"http\""},
      {"turnx:example.org", "unknown scheme"},
      {"stun://example.org", "without \"//\""},
      {"stun:", "no host"},
      {"turn::3478", "no host"},
      {"turn:[]", "not an IPv6 address"},
      {"turn:[::1", "unclosed"},
      {"turn:[192.0.2.1]", "not an IPv6 address"},
      {"turn:[fe80::1%25eth0]", "not an IPv6 address"},
      {"turn:[::1]x", "unexpected text"},
      {"turn:::1", "no host"},
      {"turn:user@example.org", "invalid character \"@\""},
      {"turn:exa mple.org", "invalid character \" \""},
      {"turn:example.org:", "no port"},
      {"turn:example.org:0", "out of range"},
      {"turn:example.org:65536", "out of range"},
      {"turn:example.org:99999999999999999999", "invalid port"},
      {"turn:example.org:34x", "invalid port"},
      {"turn:example.org:-1", "invalid port"},
      {"turn:example.org:1:2", "invalid port"},
      {"stun:example.org?transport=udp", "takes no query"},
      {"turn:example.org?transport=sctp", "unsupported transport \"sctp\""},
      {"turn:example.org?transport=", "unsupported transport"},
      {"turn:example.org?", "the only query"},
      {"turn:example.org?foo=bar", "the only query"},
      {"turn:example.org?transport=tcp&x=1", "unsupported transport"},
      {"turns:example.org?transport=udp", "over TCP only"},
      {"turn:example.org#frag", "fragment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseIceServerURL(c.text);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Text().find(c.why), std::string::npos) << got.error().Text();
    EXPECT_EQ(got.error().Text().find("ICE server URL"), 0u) << got.error().Text();
  }
}

TEST(FormatIceServerURL, RoundTrips) {
  for (const char* text : {"stun:example.org:3478", "stuns:example.org:5349", "turn:[::1]:3478?transport=udp",
                           "turn:192.0.2.1:80?transport=tcp", "turns:example.org:443?transport=tcp"}) {
    auto url = ParseIceServerURL(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(FormatIceServerURL(*url), text);
    auto again = ParseIceServerURL(FormatIceServerURL(*url));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *url);
  }
}

}  // namespace
}  // namespace fernlight::webrtc
