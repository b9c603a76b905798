// The link to one TURN server on the network thread, over UDP, TCP or TLS: the
// server's name resolved, the stream connected (and its TLS checked as the
// program's one TLS client does), what the server sends read in a loop, and what
// the TURN client has for it sent: over UDP in one batched send, over a stream in
// order, one write at a time.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/log.h"
#include "internal/webrtc/ice/ice_server_url.h"
#include "internal/webrtc/peer/transport/datagram_sender.h"
#include "internal/webrtc/peer/transport/resolver.h"

namespace fernlight::webrtc {

class TurnTransport {
 public:
  struct Handlers {
    std::function<void()> up;                                  // the server can be talked to
    std::function<void(std::span<const std::uint8_t>)> input;  // what it sent
    // It cannot be reached (logged as a warning), or its stream ended (logged:
    // ended is true); nothing is reported after this.
    std::function<void(bool ended)> down;
  };

  TurnTransport(boost::asio::io_context& io, Resolver& resolver, IceServerURL url, base::Logger log);

  const IceServerURL& URL() const { return url_; }
  void Start(Handlers handlers);
  // Over UDP kept for Flush; over a stream written in turn.
  void Queue(std::vector<std::uint8_t>&& data);
  // Sends what Queue kept for UDP; how many datagrams could not be sent.
  std::size_t Flush();
  // The last words on closing: over UDP sent at once, over a stream dropped.
  void SendNow(std::span<const std::uint8_t> data);
  void Close();

 private:
  using udp = boost::asio::ip::udp;
  using tcp = boost::asio::ip::tcp;
  void connect(const tcp::resolver::results_type& found);
  void fail(const char* what, const std::string& error);
  void isUp();
  void receive();
  void write();

  Resolver& resolver_;
  const IceServerURL url_;
  base::Logger log_;
  Handlers h_;
  bool closed_ = false;

  udp::endpoint server_;
  udp::socket udpSock_;
  std::optional<DatagramSender> sender_;  // once the UDP socket is open
  // What one pump has for the server over UDP, sent in one go; kept for the next.
  std::vector<std::vector<std::uint8_t>> udpOut_;
  std::vector<ByteView> udpViews_;

  tcp::socket tcpSock_;
  std::unique_ptr<boost::asio::ssl::context> tlsContext_;
  std::unique_ptr<boost::asio::ssl::stream<tcp::socket&>> tls_;
  bool streamUp_ = false;
  std::deque<std::vector<std::uint8_t>> out_;  // for a stream still connecting or writing
  bool writing_ = false;

  std::array<std::uint8_t, 4096> buf_{};
  udp::endpoint from_;
};

}  // namespace fernlight::webrtc
