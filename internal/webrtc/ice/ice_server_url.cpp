#include "internal/webrtc/ice/ice_server_url.h"

#include <boost/asio/ip/address_v6.hpp>
#include <fmt/format.h>

#include "internal/base/text.h"

namespace fernlight::webrtc {
namespace {

base::Error Bad(std::string_view text, std::string_view why) {
  return base::NewError(fmt::format("ICE server URL {}: {}", base::Quote(text), why));
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

base::Result<IceServerURL> ParseIceServerURL(std::string_view text) {
  IceServerURL url;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return base::Fail(Bad(text, "no scheme"));
  const std::string scheme = base::ASCIILower(text.substr(0, colon));
  if (scheme == "stun") {
    url.scheme = IceServerScheme::kStun;
  } else if (scheme == "stuns") {
    url.scheme = IceServerScheme::kStuns;
  } else if (scheme == "turn") {
    url.scheme = IceServerScheme::kTurn;
  } else if (scheme == "turns") {
    url.scheme = IceServerScheme::kTurns;
  } else {
    return base::Fail(Bad(text, fmt::format("unknown scheme {}", base::Quote(text.substr(0, colon)))));
  }
  const bool secure = url.scheme == IceServerScheme::kStuns || url.scheme == IceServerScheme::kTurns;
  url.port = secure ? kStunsDefaultPort : kStunDefaultPort;
  url.transport = secure ? IceServerTransport::kTls : IceServerTransport::kUdp;

  std::string_view rest = text.substr(colon + 1);
  if (rest.starts_with("//")) return base::Fail(Bad(text, "the host follows the scheme without \"//\""));
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    return base::Fail(Bad(text, "a fragment is not allowed"));
  }
  std::string_view query;
  bool has_query = false;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    has_query = true;
  }

  // Host: an IPv6 literal in brackets, or an IPv4 address or name.
  std::string_view port_text;
  bool has_port = false;
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return base::Fail(Bad(text, "unclosed \"[\" in the host"));
    const std::string literal(rest.substr(1, close - 1));
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(literal, ec);
    if (ec || literal.find('%') != std::string::npos) {
      return base::Fail(Bad(text, fmt::format("{} is not an IPv6 address", base::Quote(literal))));
    }
    url.host = literal;
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return base::Fail(Bad(text, "unexpected text after the IPv6 address"));
      port_text = rest.substr(1);
      has_port = true;
    }
  } else {
    const size_t pc = rest.find(':');
    std::string_view host = rest.substr(0, pc);
    if (pc != std::string_view::npos) {
      port_text = rest.substr(pc + 1);
      has_port = true;
    }
    if (host.empty()) return base::Fail(Bad(text, "no host"));
    for (char c : host) {
      if (!IsHostChar(c)) {
        return base::Fail(Bad(text, fmt::format("invalid character {} in the host", base::Quote(std::string(1, c)))));
      }
    }
    url.host = std::string(host);
  }
  if (url.host.empty()) return base::Fail(Bad(text, "no host"));

  if (has_port) {
    if (port_text.empty()) return base::Fail(Bad(text, "no port after \":\""));
    unsigned value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9' || value > 65535) {
        return base::Fail(Bad(text, fmt::format("invalid port {}", base::Quote(port_text))));
      }
      value = value * 10 + unsigned(c - '0');
    }
    if (value == 0 || value > 65535) {
      return base::Fail(Bad(text, fmt::format("port {} out of range", base::Quote(port_text))));
    }
    url.port = std::uint16_t(value);
  }

  if (has_query) {
    if (!url.IsTurn()) return base::Fail(Bad(text, "a STUN URL takes no query"));
    constexpr std::string_view kKey = "transport=";
    if (query.size() < kKey.size() || !base::EqualFold(query.substr(0, kKey.size()), kKey)) {
      return base::Fail(Bad(text, "the only query allowed is \"transport=udp\" or \"transport=tcp\""));
    }
    const std::string value = base::ASCIILower(query.substr(kKey.size()));
    if (value == "tcp") {
      url.transport = secure ? IceServerTransport::kTls : IceServerTransport::kTcp;
    } else if (value == "udp") {
      // TURN over DTLS is not offered.
      if (secure) return base::Fail(Bad(text, "\"turns\" works over TCP only"));
      url.transport = IceServerTransport::kUdp;
    } else {
      return base::Fail(Bad(text, fmt::format("unsupported transport {}", base::Quote(query.substr(kKey.size())))));
    }
  }
  return url;
}

std::string FormatIceServerURL(const IceServerURL& url) {
  std::string_view scheme;
  switch (url.scheme) {
    case IceServerScheme::kStun: scheme = "stun"; break;
    case IceServerScheme::kStuns: scheme = "stuns"; break;
    case IceServerScheme::kTurn: scheme = "turn"; break;
    case IceServerScheme::kTurns: scheme = "turns"; break;
  }
  const bool v6 = url.host.find(':') != std::string::npos;
  std::string out = fmt::format("{}:{}{}{}:{}", scheme, v6 ? "[" : "", url.host, v6 ? "]" : "", url.port);
  if (url.IsTurn()) out += url.transport == IceServerTransport::kUdp ? "?transport=udp" : "?transport=tcp";
  return out;
}

}  // namespace fernlight::webrtc
