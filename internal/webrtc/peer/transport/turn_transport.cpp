#include "internal/webrtc/peer/transport/turn_transport.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include "internal/tls/tls_client.h"
#include "internal/webrtc/peer/transport/turn_tls.h"

namespace fernlight::webrtc {

namespace asio = boost::asio;

TurnTransport::TurnTransport(asio::io_context& io, Resolver& resolver, IceServerURL url, base::Logger log)
    : resolver_(resolver), url_(std::move(url)), log_(std::move(log)), udpSock_(io), tcpSock_(io) {}

void TurnTransport::fail(const char* what, const std::string& error) {
  log_.Warn(what, {{"url", FormatIceServerURL(url_)}, {"error", error}});
  h_.down(false);
}

void TurnTransport::isUp() {
  streamUp_ = true;
  receive();
  h_.up();
}

void TurnTransport::Start(Handlers handlers) {
  h_ = std::move(handlers);
  if (url_.transport == IceServerTransport::kUdp) {
    resolver_.Resolve<udp>(url_.host, url_.port,
                           [this](boost::system::error_code ec, const udp::resolver::results_type& found) {
                             if (!ec && !found.empty()) {
                               server_ = found.begin()->endpoint();
                               udpSock_.open(server_.protocol(), ec);
                               if (!ec) udpSock_.bind(udp::endpoint(server_.protocol(), 0), ec);
                               if (!ec) sender_.emplace(SocketDatagramSystem(udpSock_));
                             } else if (!ec) {
                               ec = asio::error::host_not_found;
                             }
                             if (ec) return fail("TURN server not reachable", ec.message());
                             receive();
                             h_.up();
                           });
    return;
  }
  resolver_.Resolve<tcp>(url_.host, url_.port,
                         [this](boost::system::error_code ec, const tcp::resolver::results_type& found) {
                           if (ec) return fail("TURN server not found", ec.message());
                           connect(found);
                         });
}

void TurnTransport::connect(const tcp::resolver::results_type& found) {
  if (url_.transport == IceServerTransport::kTls) {
    base::Result<std::unique_ptr<asio::ssl::context>> ctx = NewTurnTlsContext();
    base::Error err = ctx ? base::Error() : ctx.error();
    if (ctx) {
      tlsContext_ = std::move(*ctx);
      tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(tcpSock_, *tlsContext_);
      err = tls::PrepareConnection(tls_->native_handle(), url_.host);
    }
    if (err) return fail("TURN server's TLS refused", err.Text());
  }
  asio::async_connect(tcpSock_, found, [this](boost::system::error_code ec, const tcp::endpoint&) {
    if (closed_ || ec == asio::error::operation_aborted) return;
    if (ec) return fail("TURN server not reachable", ec.message());
    if (!tls_) return isUp();
    tls_->async_handshake(asio::ssl::stream_base::client, [this](boost::system::error_code ec) {
      if (closed_ || ec == asio::error::operation_aborted) return;
      if (ec) return fail("TURN server's TLS refused", ec.message());
      isUp();
    });
  });
}

void TurnTransport::receive() {
  auto got = [this](boost::system::error_code ec, std::size_t n) {
    if (closed_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      if (url_.transport != IceServerTransport::kUdp) {
        log_.Info("TURN connection ended", {{"url", FormatIceServerURL(url_)}, {"error", ec.message()}});
        h_.down(true);
        return;
      }
    } else if (url_.transport != IceServerTransport::kUdp || from_ == server_) {
      h_.input(std::span<const std::uint8_t>(buf_.data(), n));
    }
    if (!closed_) receive();
  };
  if (url_.transport == IceServerTransport::kUdp) {
    udpSock_.async_receive_from(asio::buffer(buf_), from_, got);
  } else if (tls_) {
    tls_->async_read_some(asio::buffer(buf_), got);
  } else {
    tcpSock_.async_read_some(asio::buffer(buf_), got);
  }
}

void TurnTransport::Queue(std::vector<std::uint8_t>&& data) {
  if (url_.transport == IceServerTransport::kUdp) {
    udpOut_.push_back(std::move(data));
    return;
  }
  out_.push_back(std::move(data));
  write();
}

std::size_t TurnTransport::Flush() {
  if (udpOut_.empty()) return 0;
  std::size_t failed = udpOut_.size();
  if (sender_) {
    udpViews_.assign(udpOut_.begin(), udpOut_.end());
    failed = sender_->Send(server_, udpViews_).failed;
  }
  udpOut_.clear();
  return failed;
}

void TurnTransport::write() {
  if (writing_ || !streamUp_ || out_.empty()) return;
  writing_ = true;
  auto done = [this](boost::system::error_code ec, std::size_t) {
    if (closed_ || ec == asio::error::operation_aborted) return;
    writing_ = false;
    out_.pop_front();
    if (ec) return;  // the read side notices the end
    write();
  };
  if (tls_) {
    asio::async_write(*tls_, asio::buffer(out_.front()), done);
  } else {
    asio::async_write(tcpSock_, asio::buffer(out_.front()), done);
  }
}

void TurnTransport::SendNow(std::span<const std::uint8_t> data) {
  boost::system::error_code ec;
  if (url_.transport == IceServerTransport::kUdp)
    udpSock_.send_to(asio::buffer(data.data(), data.size()), server_, 0, ec);
}

void TurnTransport::Close() {
  closed_ = true;
  boost::system::error_code ec;
  udpSock_.close(ec);
  tcpSock_.close(ec);
}

}  // namespace fernlight::webrtc
