// Addresses and the proxy from the environment: HTTPS_PROXY (or https_proxy) for
// https and wss, HTTP_PROXY (or http_proxy) for http and ws, and NO_PROXY (or
// no_proxy) naming hosts, domains and addresses reached directly. Loopback hosts
// are never sent through a proxy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace fernlight::app {

// The parts of an absolute URL that a client needs.
struct netAddress {
  std::string scheme;    // lower case: "https", "wss", "http", "ws"
  std::string userinfo;  // "user:password" of a proxy URL; empty otherwise
  std::string host;      // without brackets, lower case
  std::string port;      // explicit or the scheme's default
  std::string target;    // path and query, "/" at least
  bool explicitPort = false;

  // host, or [host] for IPv6, with ":port" when the port was written.
  std::string HostHeader() const;
  // host:port, IPv6 in brackets.
  std::string HostPort() const;
};

// Parses scheme://[userinfo@]host[:port][/path][?query]. The fragment is dropped.
base::Result<netAddress> parseURL(std::string_view url);

// "localhost", 127.0.0.0/8 and ::1.
bool isLoopbackHost(std::string_view host);
// An IPv4 or IPv6 address rather than a name.
bool isIPLiteral(std::string_view host);

struct proxyEnv {
  std::string httpsProxy;
  std::string httpProxy;
  std::string noProxy;

  // Upper-case names first, as the usual tools read them.
  static proxyEnv FromEnvironment();
};

// The proxy for a request to address; nullopt to go direct. A proxy setting that
// is not a usable http URL is an error.
base::Result<std::optional<netAddress>> proxyFor(const proxyEnv& env, const netAddress& address);

}  // namespace fernlight::app
