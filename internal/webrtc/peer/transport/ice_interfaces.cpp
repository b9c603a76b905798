#include "internal/webrtc/peer/transport/ice_interfaces.h"

#include <algorithm>

namespace fernlight::webrtc {

std::vector<HostAddress> FilterHostAddresses(const std::vector<InterfaceAddress>& all,
                                             const HostAddressOptions& options) {
  std::vector<HostAddress> out;
  for (const InterfaceAddress& a : all) {
    if (!a.up || a.address.is_unspecified() || a.address.is_multicast()) continue;
    const bool loopback = a.loopback_interface || a.address.is_loopback();
    if (loopback && !options.loopback) continue;
    if (a.address.is_v6()) {
      const auto v6 = a.address.to_v6();
      // Link-local addresses need a scope and never reach a peer elsewhere; mapped
      // IPv4 addresses are the IPv4 ones again.
      if (v6.is_link_local() || v6.is_v4_mapped()) continue;
      if (a.temporary || a.deprecated) continue;
    }
    if (std::any_of(out.begin(), out.end(), [&](const HostAddress& h) { return h.address == a.address; })) continue;
    out.push_back({a.address, a.interface_name});
  }
  return out;
}

base::Result<std::vector<HostAddress>> ListHostAddresses(const HostAddressOptions& options) {
  auto all = ListInterfaceAddresses();
  if (!all) return base::Fail(all.error());
  return FilterHostAddresses(*all, options);
}

}  // namespace fernlight::webrtc
