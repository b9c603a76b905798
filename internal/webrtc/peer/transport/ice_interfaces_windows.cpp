#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "internal/webrtc/peer/transport/ice_interfaces.h"
#include "internal/win/text_windows.h"

namespace fernlight::webrtc {

base::Result<std::vector<InterfaceAddress>> ListInterfaceAddresses() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the two calls; a few tries settle it.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<InterfaceAddress>{};
  if (rc != NO_ERROR) return base::Fail(base::NewError(fmt::format("listing network interfaces: error {}", rc)));
  std::vector<InterfaceAddress> out;
  for (auto* ad = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); ad; ad = ad->Next) {
    const std::string name = win::ToUTF8(ad->FriendlyName);
    for (auto* u = ad->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa) continue;
      InterfaceAddress a;
      a.interface_name = name;
      a.up = ad->OperStatus == IfOperStatusUp;
      a.loopback_interface = ad->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      if (sa->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
        boost::asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &sin->sin_addr, b.size());
        a.address = boost::asio::ip::address_v4(b);
      } else if (sa->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
        boost::asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &sin6->sin6_addr, b.size());
        a.address = boost::asio::ip::address_v6(b, sin6->sin6_scope_id);
        a.temporary = u->SuffixOrigin == IpSuffixOriginRandom;
        a.deprecated = u->DadState != IpDadStatePreferred;
      } else {
        continue;
      }
      out.push_back(std::move(a));
    }
  }
  return out;
}

}  // namespace fernlight::webrtc
