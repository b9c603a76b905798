#include "internal/webrtc/ice/ice_candidate.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace fernlight::webrtc {

namespace {

using base::Fail;
using base::NewError;
using base::Result;

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

template <class T>
std::optional<T> Number(std::string_view s, std::size_t max_digits) {
  if (s.empty() || s.size() > max_digits) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool IceChars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

// An IP address, or a host name (kept as text).
struct ConnAddress {
  boost::asio::ip::address address;
  std::string hostname;
};

Result<ConnAddress> ParseConnAddress(std::string_view s, std::string_view what) {
  // Strict address text first: some system parsers also take "a.b.c.d:port" or
  // brackets. In IPv6 text a dot appears only in the last group.
  const bool addr_chars = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':';
  });
  const auto first_dot = s.find('.');
  const auto last_colon = s.rfind(':');
  const bool dot_in_last_group =
      first_dot == std::string_view::npos || last_colon == std::string_view::npos || last_colon < first_dot;
  if (addr_chars && dot_in_last_group) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(std::string(s), ec);
    if (!ec) return ConnAddress{a, {}};
    if (last_colon != std::string_view::npos) {
      return Fail(NewError(fmt::format("candidate {} {} is not an address", what, base::Quote(s))));
    }
  } else if (s.find(':') != std::string_view::npos) {
    return Fail(NewError(fmt::format("candidate {} {} is not an address", what, base::Quote(s))));
  }
  // A name: letters, digits, '-', '.'; anything else is not an address at all.
  const bool name = !s.empty() && s.size() <= 253 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
  if (!name)
    return Fail(NewError(fmt::format("candidate {} {} is neither an address nor a name", what, base::Quote(s))));
  return ConnAddress{{}, std::string(s)};
}

std::uint32_t Fnv1a(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

Result<Candidate> ParseCandidate(std::string_view line) {
  std::string_view s = base::TrimSpace(line);
  if (s.starts_with("a=")) s.remove_prefix(2);
  if (s.size() >= 10 && base::EqualFold(s.substr(0, 10), "candidate:")) s.remove_prefix(10);
  const auto f = Fields(s);
  auto bad = [&](std::string why) {
    return Fail(NewError(fmt::format("bad candidate {}: {}", base::Quote(line), why)));
  };
  if (f.size() < 8) return bad("too few fields");
  Candidate c;
  if (f[0].empty() || f[0].size() > 32 || !IceChars(f[0])) return bad("foundation");
  c.foundation = std::string(f[0]);
  auto component = Number<int>(f[1], 3);
  if (!component || *component < 1 || *component > 256) return bad("component");
  c.component = *component;
  if (base::EqualFold(f[2], "udp")) {
    c.transport = IceTransport::kUdp;
  } else if (base::EqualFold(f[2], "tcp")) {
    c.transport = IceTransport::kTcp;
  } else {
    return bad(fmt::format("transport {} not supported", base::Quote(f[2])));
  }
  auto priority = Number<std::uint32_t>(f[3], 10);
  if (!priority || *priority == 0 || *priority > 0x7FFFFFFFu) return bad("priority");
  c.priority = *priority;
  auto addr = ParseConnAddress(f[4], "address");
  if (!addr) return Fail(addr.error());
  c.address = addr->address;
  c.hostname = addr->hostname;
  auto port = Number<std::uint32_t>(f[5], 5);
  if (!port || *port > 65535) return bad("port");
  c.port = static_cast<std::uint16_t>(*port);
  if (f[6] != "typ") return bad("no \"typ\"");
  if (f[7] == "host") {
    c.type = CandidateType::kHost;
  } else if (f[7] == "srflx") {
    c.type = CandidateType::kServerReflexive;
  } else if (f[7] == "prflx") {
    c.type = CandidateType::kPeerReflexive;
  } else if (f[7] == "relay") {
    c.type = CandidateType::kRelay;
  } else {
    return bad(fmt::format("type {} unknown", base::Quote(f[7])));
  }
  std::size_t i = 8;
  if (i + 1 < f.size() && f[i] == "raddr") {
    auto r = ParseConnAddress(f[i + 1], "raddr");
    if (!r) return Fail(r.error());
    // A related name says nothing we can use; keep only addresses.
    if (r->hostname.empty()) c.related_address = r->address;
    i += 2;
  }
  if (i + 1 < f.size() && f[i] == "rport") {
    auto rp = Number<std::uint32_t>(f[i + 1], 5);
    if (!rp || *rp > 65535) return bad("rport");
    c.related_port = static_cast<std::uint16_t>(*rp);
    i += 2;
  }
  for (; i < f.size(); i += 2) {
    if (i + 1 >= f.size()) return bad(fmt::format("extension {} without a value", base::Quote(f[i])));
    if (f[i] == "raddr" || f[i] == "rport") return bad(fmt::format("{} out of place", f[i]));
    if (f[i] == "tcptype" && c.transport == IceTransport::kTcp) {
      if (f[i + 1] == "active") {
        c.tcp_type = TcpType::kActive;
      } else if (f[i + 1] == "passive") {
        c.tcp_type = TcpType::kPassive;
      } else if (f[i + 1] == "so") {
        c.tcp_type = TcpType::kSimultaneousOpen;
      } else {
        return bad(fmt::format("tcptype {}", base::Quote(f[i + 1])));
      }
      continue;
    }
    c.extensions.emplace_back(std::string(f[i]), std::string(f[i + 1]));
  }
  return c;
}

std::string FormatCandidate(const Candidate& c) {
  std::string out =
      fmt::format("candidate:{} {} {} {} {} {} typ {}", c.foundation, c.component,
                  c.transport == IceTransport::kUdp ? "udp" : "tcp", c.priority,
                  c.hostname.empty() ? c.address.to_string() : c.hostname, c.port, CandidateTypeName(c.type));
  if (c.related_address) out += fmt::format(" raddr {}", c.related_address->to_string());
  if (c.related_port) out += fmt::format(" rport {}", *c.related_port);
  if (c.transport == IceTransport::kTcp && c.tcp_type != TcpType::kNone) {
    out += c.tcp_type == TcpType::kActive    ? " tcptype active"
           : c.tcp_type == TcpType::kPassive ? " tcptype passive"
                                             : " tcptype so";
  }
  for (const auto& [k, v] : c.extensions) out += fmt::format(" {} {}", k, v);
  return out;
}

std::uint32_t TypePreference(CandidateType t) {
  switch (t) {
    case CandidateType::kHost: return 126;
    case CandidateType::kPeerReflexive: return 110;
    case CandidateType::kServerReflexive: return 100;
    case CandidateType::kRelay: return 0;
  }
  return 0;
}

std::uint32_t CandidatePriority(CandidateType type, std::uint16_t local_preference, int component) {
  const int comp = std::clamp(component, 1, 256);
  return (TypePreference(type) << 24) + (static_cast<std::uint32_t>(local_preference) << 8) +
         static_cast<std::uint32_t>(256 - comp);
}

std::string ComputeFoundation(CandidateType type, const boost::asio::ip::address& base,
                              const std::optional<boost::asio::ip::address>& server, IceTransport transport) {
  const std::string key =
      fmt::format("{}|{}|{}|{}", CandidateTypeName(type), base.to_string(), server ? server->to_string() : "",
                  transport == IceTransport::kUdp ? "udp" : "tcp");
  return std::to_string(Fnv1a(key));
}

std::uint64_t PairPriority(std::uint32_t controlling, std::uint32_t controlled) {
  const std::uint64_t g = controlling, d = controlled;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

DatagramAddress ToDatagramAddress(const boost::asio::ip::udp::endpoint& e) {
  DatagramAddress a;
  a.port = e.port();
  a.v6 = e.address().is_v6();
  if (a.v6) {
    const auto b = e.address().to_v6().to_bytes();
    std::copy(b.begin(), b.end(), a.address.begin());
  } else {
    const auto b = e.address().to_v4().to_bytes();
    std::copy(b.begin(), b.end(), a.address.begin());
  }
  return a;
}

boost::asio::ip::udp::endpoint FromDatagramAddress(const DatagramAddress& a) {
  if (a.v6) {
    boost::asio::ip::address_v6::bytes_type b;
    std::copy(a.address.begin(), a.address.end(), b.begin());
    return {boost::asio::ip::address_v6(b), a.port};
  }
  boost::asio::ip::address_v4::bytes_type b;
  std::copy(a.address.begin(), a.address.begin() + 4, b.begin());
  return {boost::asio::ip::address_v4(b), a.port};
}

}  // namespace fernlight::webrtc
