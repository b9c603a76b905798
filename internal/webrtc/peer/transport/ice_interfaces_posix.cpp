#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "internal/webrtc/peer/transport/ice_interfaces.h"

namespace fernlight::webrtc {

namespace {

// Kernel address flags (linux/if_addr.h) as /proc/net/if_inet6 shows them.
constexpr unsigned kTemporary = 0x01;
constexpr unsigned kDadFailed = 0x08;
constexpr unsigned kDeprecated = 0x20;
constexpr unsigned kTentative = 0x40;

// getifaddrs does not tell temporary or deprecated IPv6 addresses; the kernel's
// table does. Missing (no /proc): nothing is known, nothing is left out for it.
std::map<std::string, unsigned> Ipv6Flags() {
  std::map<std::string, unsigned> flags;
  std::ifstream in("/proc/net/if_inet6");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string hex, index, prefix, scope, flag, name;
    if (!(fields >> hex >> index >> prefix >> scope >> flag >> name) || hex.size() != 32) continue;
    flags[hex] = static_cast<unsigned>(std::stoul(flag, nullptr, 16));
  }
  return flags;
}

std::string Hex(const boost::asio::ip::address_v6::bytes_type& b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

}  // namespace

base::Result<std::vector<InterfaceAddress>> ListInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return base::Fail(base::NewError(fmt::format("listing network interfaces: {}", std::strerror(errno))));
  }
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
  const auto v6flags = Ipv6Flags();
  std::vector<InterfaceAddress> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    InterfaceAddress a;
    a.interface_name = i->ifa_name ? i->ifa_name : "";
    a.up = (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING);
    a.loopback_interface = (i->ifa_flags & IFF_LOOPBACK) != 0;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, b.size());
      a.address = boost::asio::ip::address_v4(b);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      a.address = boost::asio::ip::address_v6(b, sin6->sin6_scope_id);
      if (auto f = v6flags.find(Hex(b)); f != v6flags.end()) {
        a.temporary = (f->second & kTemporary) != 0;
        a.deprecated = (f->second & (kDeprecated | kTentative | kDadFailed)) != 0;
      }
    } else {
      continue;
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace fernlight::webrtc
