#include "internal/webrtc/peer/transport/host_socket.h"

#include <boost/asio/buffer.hpp>

namespace fernlight::webrtc {

namespace asio = boost::asio;
using udp = asio::ip::udp;

base::Result<std::unique_ptr<HostSocket>> HostSocket::Open(asio::io_context& io, const asio::ip::address& a) {
  std::unique_ptr<HostSocket> h(new HostSocket(io));
  boost::system::error_code ec;
  const udp::endpoint bindTo(a, 0);
  h->sock_.open(bindTo.protocol(), ec);
  if (!ec) h->sock_.bind(bindTo, ec);
  if (!ec) h->local_ = h->sock_.local_endpoint(ec);
  if (ec) return base::Fail(base::NewError(ec.message()));
  h->sender_.emplace(SocketDatagramSystem(h->sock_));
  return h;
}

void HostSocket::Receive(Receiver got) {
  got_ = std::move(got);
  next();
}

void HostSocket::next() {
  sock_.async_receive_from(asio::buffer(buf_), from_, [this](boost::system::error_code ec, std::size_t n) {
    if (ec == asio::error::operation_aborted || closed_) return;
    if (!ec) got_(from_, std::span<const std::uint8_t>(buf_.data(), n));
    if (!closed_) next();
  });
}

void HostSocket::Close() {
  closed_ = true;
  boost::system::error_code ec;
  sock_.close(ec);
}

}  // namespace fernlight::webrtc
