#include <gtest/gtest.h>

#include "internal/webrtc/peer/transport/ice_interfaces.h"

namespace fernlight::webrtc {
namespace {

using boost::asio::ip::make_address;

InterfaceAddress A(const char* addr, const char* name = "eth0") {
  InterfaceAddress a;
  a.address = make_address(addr);
  a.interface_name = name;
  return a;
}

TEST(HostAddresses, Filter) {
  std::vector<InterfaceAddress> all;
  all.push_back(A("192.0.2.10"));
  all.push_back(A("2001:db8::10"));
  all.push_back(A("fe80::1"));  // link-local
  auto down = A("198.51.100.7", "wlan0");
  down.up = false;
  all.push_back(down);
  auto lo = A("127.0.0.1", "lo");
  lo.loopback_interface = true;
  all.push_back(lo);
  auto lo6 = A("::1", "lo");
  lo6.loopback_interface = true;
  all.push_back(lo6);
  auto temp = A("2001:db8::abcd");
  temp.temporary = true;
  all.push_back(temp);
  auto old = A("2001:db8::dead");
  old.deprecated = true;
  all.push_back(old);
  all.push_back(A("192.0.2.10", "eth0:1"));  // the same address twice
  all.push_back(A("0.0.0.0"));
  all.push_back(A("::ffff:192.0.2.11"));
  all.push_back(A("203.0.113.5", "tun0"));

  const std::vector<HostAddress> plain = {{make_address("192.0.2.10"), "eth0"},
                                          {make_address("2001:db8::10"), "eth0"},
                                          {make_address("203.0.113.5"), "tun0"}};
  EXPECT_EQ(FilterHostAddresses(all, {}), plain);

  const std::vector<HostAddress> with_loopback = {{make_address("192.0.2.10"), "eth0"},
                                                  {make_address("2001:db8::10"), "eth0"},
                                                  {make_address("127.0.0.1"), "lo"},
                                                  {make_address("::1"), "lo"},
                                                  {make_address("203.0.113.5"), "tun0"}};
  EXPECT_EQ(FilterHostAddresses(all, {.loopback = true}), with_loopback);
}

TEST(HostAddresses, SystemList) {
  auto plain = ListHostAddresses({});
  ASSERT_TRUE(plain) << plain.error().Text();
  for (const auto& h : *plain) EXPECT_FALSE(h.address.is_loopback()) << h.address.to_string();
  auto with_loopback = ListHostAddresses({.loopback = true});
  ASSERT_TRUE(with_loopback) << with_loopback.error().Text();
  bool has_lo = false;
  for (const auto& h : *with_loopback) has_lo = has_lo || h.address == make_address("127.0.0.1");
  EXPECT_TRUE(has_lo) << "127.0.0.1 is on every machine this runs on";
}

}  // namespace
}  // namespace fernlight::webrtc
