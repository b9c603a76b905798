// The machine's addresses for host candidates: interfaces that are up, IPv4 and
// IPv6, without link-local IPv6, temporary or deprecated addresses, and without
// loopback unless asked. getifaddrs on Linux, GetAdaptersAddresses on Windows.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "internal/base/error.h"

namespace fernlight::webrtc {

struct HostAddress {
  boost::asio::ip::address address;
  std::string interface_name;
  friend bool operator==(const HostAddress&, const HostAddress&) = default;
};

struct HostAddressOptions {
  bool loopback = false;  // also loopback interfaces and addresses
};

// One address as the system lists it, before filtering.
struct InterfaceAddress {
  boost::asio::ip::address address;
  std::string interface_name;
  bool up = true;
  bool loopback_interface = false;
  bool temporary = false;   // an IPv6 privacy address
  bool deprecated = false;  // or tentative, or failed duplicate detection: not to be used
};

// The rule above, shared by both systems: order kept, the first of duplicates kept.
std::vector<HostAddress> FilterHostAddresses(const std::vector<InterfaceAddress>& all,
                                             const HostAddressOptions& options);

// The system's list, filtered.
base::Result<std::vector<HostAddress>> ListHostAddresses(const HostAddressOptions& options);

// The system's list, unfiltered (per platform file).
base::Result<std::vector<InterfaceAddress>> ListInterfaceAddresses();

}  // namespace fernlight::webrtc
