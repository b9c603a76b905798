// STUN and TURN server addresses as the application configures them:
// "stun:host[:port]", "stuns:host[:port]", "turn:host[:port][?transport=udp|tcp]"
// and "turns:host[:port][?transport=tcp]".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace fernlight::webrtc {

enum class IceServerScheme { kStun, kStuns, kTurn, kTurns };

// How the client reaches the server: plain datagrams, a TCP stream, or TLS over TCP.
enum class IceServerTransport { kUdp, kTcp, kTls };

inline constexpr std::uint16_t kStunDefaultPort = 3478;
inline constexpr std::uint16_t kStunsDefaultPort = 5349;

struct IceServerURL {
  IceServerScheme scheme = IceServerScheme::kStun;
  // A host name or an IP address; an IPv6 address without its brackets.
  std::string host;
  std::uint16_t port = kStunDefaultPort;
  IceServerTransport transport = IceServerTransport::kUdp;

  bool IsTurn() const { return scheme == IceServerScheme::kTurn || scheme == IceServerScheme::kTurns; }
  friend bool operator==(const IceServerURL&, const IceServerURL&) = default;
};

// Parses a server address. The scheme and the transport value are case-insensitive;
// a port defaults to 3478 ("stun", "turn") or 5349 ("stuns", "turns"); "turns" and
// "stuns" mean TLS over TCP.
base::Result<IceServerURL> ParseIceServerURL(std::string_view text);

// The URL's canonical text ("turn:[::1]:3478?transport=tcp"), for logs.
std::string FormatIceServerURL(const IceServerURL& url);

}  // namespace fernlight::webrtc
