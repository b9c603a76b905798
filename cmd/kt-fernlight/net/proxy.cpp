#include "cmd/kt-fernlight/net/proxy.h"

#include <utility>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "internal/base/text.h"

namespace fernlight::app {
namespace {

namespace ip = boost::asio::ip;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

std::optional<ip::address> parseIP(std::string_view s) {
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  return a;
}

std::string defaultPort(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "http" || scheme == "ws") return "80";
  return {};
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// host and port of "host:port" or "[v6]:port"; false when there is no port.
bool splitHostPort(std::string_view s, std::string& host, std::string& port) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = std::string(s.substr(1, close - 1));
    port = std::string(s.substr(close + 2));
    return true;
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || s.find(':') != colon) return false;
  host = std::string(s.substr(0, colon));
  port = std::string(s.substr(colon + 1));
  return true;
}

std::array<unsigned char, 16> bytes16(const ip::address& a) {
  if (a.is_v4()) return ip::make_address_v6(ip::v4_mapped, a.to_v4()).to_bytes();
  return a.to_v6().to_bytes();
}

struct ipRule {
  ip::address addr;
  int prefix = -1;  // bits of a CIDR rule (of the 16-byte form); -1 for one address
  std::string port;

  bool Match(const ip::address& a, std::string_view p) const {
    auto x = bytes16(addr), y = bytes16(a);
    if (prefix < 0) return x == y && (port.empty() || port == p);
    int bits = prefix;
    for (size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
      unsigned char mask = bits >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - bits));
      if ((x[i] & mask) != (y[i] & mask)) return false;
    }
    return true;
  }
};

struct domainRule {
  std::string suffix;  // with its leading "."
  std::string port;
  bool matchHost = false;  // the domain itself matches too

  bool Match(std::string_view host, std::string_view p) const {
    bool hit = host.ends_with(suffix) || (matchHost && host == std::string_view(suffix).substr(1));
    return hit && (port.empty() || port == p);
  }
};

struct noProxyRules {
  bool all = false;
  std::vector<ipRule> ips;
  std::vector<domainRule> domains;
};

noProxyRules parseNoProxy(std::string_view list) {
  noProxyRules r;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string p = lower(base::TrimSpace(list.substr(start, comma - start)));
    start = comma + 1;
    if (p.empty()) continue;
    if (p == "*") {
      r.all = true;
      return r;
    }
    if (size_t slash = p.find('/'); slash != std::string::npos) {
      auto a = parseIP(std::string_view(p).substr(0, slash));
      std::string bits = p.substr(slash + 1);
      if (a && allDigits(bits) && bits.size() <= 3) {
        int n = std::stoi(bits);
        int width = a->is_v4() ? 32 : 128;
        if (n <= width) r.ips.push_back({*a, a->is_v4() ? n + 96 : n, {}});
      }
      continue;
    }
    std::string host, port;
    if (!splitHostPort(p, host, port)) {
      host = p;
      port.clear();
    } else if (host.empty()) {
      continue;
    }
    if (auto a = parseIP(host)) {
      r.ips.push_back({*a, -1, port});
      continue;
    }
    if (host.empty()) continue;
    if (host.starts_with("*.")) host = host.substr(1);
    bool matchHost = host.front() != '.';
    if (matchHost) host = "." + host;
    r.domains.push_back({host, port, matchHost});
  }
  return r;
}

bool useProxy(const proxyEnv& env, const netAddress& a) {
  if (a.host == "localhost") return false;
  auto addr = parseIP(a.host);
  if (addr && addr->is_loopback()) return false;
  noProxyRules rules = parseNoProxy(env.noProxy);
  if (rules.all) return false;
  if (addr) {
    for (const auto& m : rules.ips) {
      if (m.Match(*addr, a.port)) return false;
    }
  }
  for (const auto& m : rules.domains) {
    if (m.Match(a.host, a.port)) return false;
  }
  return true;
}

std::string envAny(const char* upper, const char* lowerName) {
  for (const char* name : {upper, lowerName}) {
    if (const char* v = std::getenv(name); v && *v) return v;
  }
  return {};
}

}  // namespace

std::string netAddress::HostHeader() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (explicitPort) h += ":" + port;
  return h;
}

std::string netAddress::HostPort() const {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

base::Result<netAddress> parseURL(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return base::Fail(base::NewError("parse " + base::Quote(url) + ": " + std::string(why)));
  };
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad("missing scheme");
  netAddress a;
  a.scheme = lower(url.substr(0, sep));
  for (char c : a.scheme) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return bad("invalid scheme");
  }
  std::string_view rest = url.substr(sep + 3);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  a.target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (a.target.front() == '?') a.target = "/" + a.target;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    a.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string host, port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("invalid port");
      port = std::string(after.substr(1));
      a.explicitPort = true;
    }
  } else {
    size_t colon = authority.find(':');
    host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = std::string(authority.substr(colon + 1));
      a.explicitPort = true;
    }
  }
  if (host.empty()) return bad("missing host");
  if (a.explicitPort) {
    if (!allDigits(port) || port.size() > 5 || std::stoi(port) < 1 || std::stoi(port) > 65535)
      return bad("invalid port");
  } else {
    port = defaultPort(a.scheme);
    if (port.empty()) return bad("missing port");
  }
  a.host = lower(host);
  a.port = port;
  return a;
}

bool isLoopbackHost(std::string_view host) {
  if (lower(host) == "localhost") return true;
  auto a = parseIP(host);
  return a && a->is_loopback();
}

bool isIPLiteral(std::string_view host) { return parseIP(host).has_value(); }

proxyEnv proxyEnv::FromEnvironment() {
  return proxyEnv{envAny("HTTPS_PROXY", "https_proxy"), envAny("HTTP_PROXY", "http_proxy"),
                  envAny("NO_PROXY", "no_proxy")};
}

base::Result<std::optional<netAddress>> proxyFor(const proxyEnv& env, const netAddress& address) {
  const bool secure = address.scheme == "https" || address.scheme == "wss";
  const std::string& setting = secure ? env.httpsProxy : env.httpProxy;
  if (setting.empty() || !useProxy(env, address)) return std::optional<netAddress>();
  base::Result<netAddress> p = parseURL(setting);
  if (!p || (p->scheme != "http" && p->scheme != "https" && p->scheme != "socks5")) p = parseURL("http://" + setting);
  if (!p) return base::Fail(base::Wrap("invalid proxy address", p.error()));
  if (p->scheme != "http")
    return base::Fail(base::NewError("proxy scheme " + base::Quote(p->scheme) + " is not supported"));
  return std::optional<netAddress>(*p);
}

}  // namespace fernlight::app
