// A TURN client (RFC 8656) for one allocation on one server over one transport,
// with long-term credentials (RFC 8489). Sans I/O: the owner feeds it what the
// server sent and the time, sends what PollTransmit gives to the server, reads
// events with PollEvent, and calls HandleTimeout at NextTimeout. Over TLS the owner
// does the TLS; the client sees the plain stream.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/webrtc/ice/ice_server_url.h"

namespace fernlight::webrtc {

struct TurnClientOptions {
  // kUdp: every input and output is one datagram. kTcp and kTls: a byte stream.
  IceServerTransport transport = IceServerTransport::kUdp;
  std::string username;
  std::string password;
};

// The allocation exists; the relayed address is the relay candidate's.
struct TurnAllocated {
  boost::asio::ip::udp::endpoint relayed;
  std::optional<boost::asio::ip::udp::endpoint> mapped;  // as the server saw us
  std::uint32_t lifetime_seconds = 0;
};

// A datagram a peer sent to the relayed address.
struct TurnDataFromPeer {
  boost::asio::ip::udp::endpoint peer;
  std::vector<std::uint8_t> data;
};

// A permission or channel for one peer was refused or not answered; the allocation
// goes on, and the next refresh tries again.
struct TurnPeerFailed {
  boost::asio::ip::udp::endpoint peer;  // port 0 for a permission
  base::Error reason;
};

// The allocation could not be made or was lost; the client does nothing more.
struct TurnFailed {
  base::Error reason;
};

// Close finished: the allocation was released (or the server did not answer).
struct TurnClosed {};

using TurnEvent = std::variant<TurnAllocated, TurnDataFromPeer, TurnPeerFailed, TurnFailed, TurnClosed>;

class TurnClient {
 public:
  enum class State { kNew, kAllocating, kAllocated, kClosing, kClosed, kFailed };

  // Retransmission over UDP (RFC 8489): 500 ms, doubling, seven sends, and a last
  // wait of 16 times the first; 39.5 s in all, which is also the one wait over streams.
  static constexpr base::Duration kInitialRto = std::chrono::milliseconds(500);
  static constexpr int kMaxSends = 7;
  static constexpr base::Duration kTransactionTimeout = std::chrono::milliseconds(39500);
  static constexpr std::chrono::seconds kPermissionRefresh{240};  // permissions last 300 s
  static constexpr std::chrono::seconds kChannelRefresh{540};     // channels last 600 s

  explicit TurnClient(TurnClientOptions options);
  ~TurnClient();
  TurnClient(const TurnClient&) = delete;
  TurnClient& operator=(const TurnClient&) = delete;

  // Sends the first Allocate request.
  void Start(base::MonoTime now);

  // Bytes from the server: one datagram over UDP, any piece of the stream otherwise.
  // Malformed or unexpected messages are dropped (garbage on a stream fails the client).
  void HandleInput(std::span<const std::uint8_t> bytes, base::MonoTime now);

  std::optional<base::MonoTime> NextTimeout() const;
  void HandleTimeout(base::MonoTime now);

  // Asks the server to let this peer's datagrams in (and ours out), and keeps the
  // permission fresh. Before the allocation exists the request waits for it.
  void CreatePermission(const boost::asio::ip::address& peer, base::MonoTime now);
  // Binds a channel to the peer (its permission too); once bound, SendTo uses
  // ChannelData instead of Send indications.
  base::Result<void> BindChannel(const boost::asio::ip::udp::endpoint& peer, base::MonoTime now);
  // Relays a datagram to the peer; asks for the peer's permission when there is none.
  base::Result<void> SendTo(const boost::asio::ip::udp::endpoint& peer, std::span<const std::uint8_t> data,
                            base::MonoTime now);

  // Releases the allocation (a Refresh with lifetime 0); TurnClosed follows.
  void Close(base::MonoTime now);

  // The next bytes for the server, or nullopt.
  std::optional<std::vector<std::uint8_t>> PollTransmit();
  std::optional<TurnEvent> PollEvent();

  State state() const;
  // Whether the server confirmed the peer's permission (datagrams sent before may be dropped).
  bool HasPermission(const boost::asio::ip::address& peer) const;
  // Whether ChannelData goes to this peer.
  bool ChannelBound(const boost::asio::ip::udp::endpoint& peer) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fernlight::webrtc
