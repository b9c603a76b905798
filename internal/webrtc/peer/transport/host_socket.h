// A host candidate's UDP socket on the network thread: bound to one local address,
// read in a loop, and sent on several datagrams a system call where the system has it.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "internal/base/error.h"
#include "internal/webrtc/peer/transport/datagram_sender.h"

namespace fernlight::webrtc {

class HostSocket {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;
  using Receiver = std::function<void(const Endpoint& from, std::span<const std::uint8_t> data)>;

  // A socket bound to a, on a port the system picks; the error when a takes none.
  static base::Result<std::unique_ptr<HostSocket>> Open(boost::asio::io_context& io, const boost::asio::ip::address& a);

  const Endpoint& Local() const { return local_; }
  // Reads until Close: got runs on the io thread for each datagram.
  void Receive(Receiver got);
  DatagramSendReport Send(const Endpoint& to, std::span<const ByteView> data) { return sender_->Send(to, data); }
  // No datagram is reported after this.
  void Close();

 private:
  explicit HostSocket(boost::asio::io_context& io) : sock_(io) {}
  void next();

  boost::asio::ip::udp::socket sock_;
  Endpoint local_;
  std::optional<DatagramSender> sender_;
  Receiver got_;
  Endpoint from_;
  std::array<std::uint8_t, 2048> buf_{};
  bool closed_ = false;
};

}  // namespace fernlight::webrtc
