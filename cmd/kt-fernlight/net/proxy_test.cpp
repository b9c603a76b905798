#include "cmd/kt-fernlight/net/proxy.h"

#include <gtest/gtest.h>

namespace fernlight::app {
namespace {

TEST(ParseURL, Parts) {
  struct {
    std::string_view url, scheme, host, port, target, hostHeader;
  } cases[] = {
      {"https://Help.Example.com", "https", "help.example.com", "443", "/", "help.example.com"},
      {"HTTPS://h:8443/api/x?y=1#frag", "https", "h", "8443", "/api/x?y=1", "h:8443"},
      {"wss://gw.example/gateway", "wss", "gw.example", "443", "/gateway", "gw.example"},
      {"ws://127.0.0.1:9/g", "ws", "127.0.0.1", "9", "/g", "127.0.0.1:9"},
      {"wss://[::1]:444?q", "wss", "::1", "444", "/?q", "[::1]:444"},
      {"http://user:pw@proxy:3128", "http", "proxy", "3128", "/", "proxy:3128"},
  };
  for (const auto& c : cases) {
    auto a = parseURL(c.url);
    ASSERT_TRUE(a.has_value()) << c.url << ": " << a.error().Text();
    EXPECT_EQ(a->scheme, c.scheme) << c.url;
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
    EXPECT_EQ(a->target, c.target) << c.url;
    EXPECT_EQ(a->HostHeader(), c.hostHeader) << c.url;
  }
}

TEST(ParseURL, Refusals) {
  for (std::string_view url : {"", "help.example.com", "://x", "https://", "https://h:0", "https://h:70000",
                               "https://h:12a", "ftp://h", "https://[::1"}) {
    EXPECT_FALSE(parseURL(url).has_value()) << url;
  }
}

TEST(Loopback, Hosts) {
  EXPECT_TRUE(isLoopbackHost("localhost"));
  EXPECT_TRUE(isLoopbackHost("LocalHost"));
  EXPECT_TRUE(isLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(isLoopbackHost("127.8.9.10"));
  EXPECT_TRUE(isLoopbackHost("::1"));
  EXPECT_FALSE(isLoopbackHost("localhost.example.com"));
  EXPECT_FALSE(isLoopbackHost("10.0.0.1"));
  EXPECT_FALSE(isLoopbackHost("gw.example"));
}

std::string proxied(const proxyEnv& env, std::string_view url) {
  auto a = parseURL(url);
  if (!a) return "bad url";
  auto p = proxyFor(env, *a);
  if (!p) return "error: " + p.error().Text();
  return *p ? (*p)->HostPort() : "direct";
}

TEST(ProxyFor, EnvironmentRules) {
  struct {
    proxyEnv env;
    std::string_view url, want;
  } cases[] = {
      {{}, "https://gw.example", "direct"},
      {{"http://p:3128", "", ""}, "https://gw.example", "p:3128"},
      {{"http://p:3128", "", ""}, "wss://gw.example/g", "p:3128"},
      {{"p:3128", "", ""}, "https://gw.example", "p:3128"},
      {{"http://p", "", ""}, "https://gw.example", "p:80"},
      {{"", "http://q:8080", ""}, "https://gw.example", "direct"},
      {{"", "http://q:8080", ""}, "http://gw.example", "q:8080"},
      // Loopback never goes through a proxy.
      {{"http://p:3128", "", ""}, "https://localhost:8443", "direct"},
      {{"http://p:3128", "", ""}, "wss://127.0.0.1:8443", "direct"},
      {{"http://p:3128", "", ""}, "wss://[::1]:8443", "direct"},
      // NO_PROXY: the whole, domains with and without a leading dot or "*.", ports, addresses.
      {{"http://p:3128", "", "*"}, "https://gw.example", "direct"},
      {{"http://p:3128", "", "example.com"}, "https://example.com", "direct"},
      {{"http://p:3128", "", "example.com"}, "https://gw.example.com", "direct"},
      {{"http://p:3128", "", "example.com"}, "https://badexample.com", "p:3128"},
      {{"http://p:3128", "", ".example.com"}, "https://example.com", "p:3128"},
      {{"http://p:3128", "", ".example.com"}, "https://a.b.example.com", "direct"},
      {{"http://p:3128", "", "*.example.com"}, "https://gw.example.com", "direct"},
      {{"http://p:3128", "", " other.org , EXAMPLE.com "}, "https://gw.example.com", "direct"},
      {{"http://p:3128", "", "example.com:8443"}, "https://gw.example.com", "p:3128"},
      {{"http://p:3128", "", "example.com:8443"}, "https://gw.example.com:8443", "direct"},
      {{"http://p:3128", "", "10.1.2.3"}, "https://10.1.2.3", "direct"},
      {{"http://p:3128", "", "10.0.0.0/8"}, "https://10.200.0.1", "direct"},
      {{"http://p:3128", "", "10.0.0.0/8"}, "https://11.0.0.1", "p:3128"},
      {{"http://p:3128", "", "[2001:db8::1]:443"}, "https://[2001:db8::1]", "direct"},
      {{"http://p:3128", "", "2001:db8::/32"}, "https://[2001:db8::7]", "direct"},
      {{"http://p:3128", "", ",,"}, "https://gw.example", "p:3128"},
      {{"socks5://p:1080", "", ""}, "https://gw.example", "error: proxy scheme \"socks5\" is not supported"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxied(c.env, c.url), c.want)
        << c.url << " https_proxy=" << c.env.httpsProxy << " no_proxy=" << c.env.noProxy;
  }
}

TEST(ProxyFor, KeepsTheProxyCredentials) {
  auto a = parseURL("https://gw.example");
  auto p = proxyFor({"http://u%40x:secret@p:3128", "", ""}, *a);
  ASSERT_TRUE(p.has_value() && p->has_value());
  EXPECT_EQ((*p)->userinfo, "u%40x:secret");
}

}  // namespace
}  // namespace fernlight::app
