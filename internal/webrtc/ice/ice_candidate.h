// ICE candidates: the SDP candidate-attribute (RFC 8839), priorities and foundations
// (RFC 8445).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "internal/base/error.h"
#include "internal/webrtc/api/connection_types.h"

namespace fernlight::webrtc {

enum class IceTransport { kUdp, kTcp };
enum class TcpType { kNone, kActive, kPassive, kSimultaneousOpen };

struct Candidate {
  std::string foundation;
  int component = 1;
  IceTransport transport = IceTransport::kUdp;
  TcpType tcp_type = TcpType::kNone;  // set only for TCP
  std::uint32_t priority = 0;
  boost::asio::ip::address address;  // unspecified while unresolved
  std::uint16_t port = 0;
  // A host name given instead of an address (an mDNS ".local" name, say). Such a
  // candidate is kept but not resolved here.
  std::string hostname;
  CandidateType type = CandidateType::kHost;
  std::optional<boost::asio::ip::address> related_address;
  std::optional<std::uint16_t> related_port;
  // Extension attributes after the known fields, in order ("generation" "0", ...).
  std::vector<std::pair<std::string, std::string>> extensions;

  bool Resolved() const { return hostname.empty(); }
  boost::asio::ip::udp::endpoint Endpoint() const { return {address, port}; }
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// Reads a candidate-attribute value, "candidate:" (and "a=") prefix optional, e.g.
// "candidate:842163049 1 udp 1677729535 192.0.2.7 54321 typ srflx raddr 0.0.0.0 rport 0".
// Unknown transports and candidate types are refused; unknown extensions are kept.
base::Result<Candidate> ParseCandidate(std::string_view line);

// The attribute value with its "candidate:" prefix, transport in lower case.
std::string FormatCandidate(const Candidate& c);

// Type preferences: host 126, prflx 110, srflx 100, relay 0.
std::uint32_t TypePreference(CandidateType t);

// priority = 2^24 * type preference + 2^8 * local preference + (256 - component).
std::uint32_t CandidatePriority(CandidateType type, std::uint16_t local_preference, int component);

// Candidates of the same type, base address, server and transport share a
// foundation; a short decimal text.
std::string ComputeFoundation(CandidateType type, const boost::asio::ip::address& base,
                              const std::optional<boost::asio::ip::address>& server, IceTransport transport);

// The priority of a candidate pair (RFC 8445 6.1.2.3) from the controlling agent's
// candidate priority G and the controlled one's D.
std::uint64_t PairPriority(std::uint32_t controlling, std::uint32_t controlled);

// A UDP address as the connection's public types carry it, and back.
DatagramAddress ToDatagramAddress(const boost::asio::ip::udp::endpoint& e);
boost::asio::ip::udp::endpoint FromDatagramAddress(const DatagramAddress& a);

}  // namespace fernlight::webrtc
