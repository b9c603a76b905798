// Server names resolved in the background on the network thread: neither the
// caller nor that thread waits for a name server, and what is still pending when
// the connection ends is cancelled and never reported.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fernlight::webrtc {

class Resolver {
 public:
  explicit Resolver(boost::asio::io_context& io) : io_(io) {}

  // f(error, results) on the io thread, unless CancelAll came first.
  template <class Protocol, class F>
  void Resolve(const std::string& host, unsigned port, F f) {
    auto r = std::make_shared<typename Protocol::resolver>(io_);
    cancels_.push_back([r] { r->cancel(); });
    r->async_resolve(host, std::to_string(port),
                     [this, r, f = std::move(f)](boost::system::error_code ec,
                                                 const typename Protocol::resolver::results_type& found) {
                       if (ec == boost::asio::error::operation_aborted || cancelled_) return;
                       f(ec, found);
                     });
  }

  // On the io thread.
  void CancelAll() {
    cancelled_ = true;
    for (auto& cancel : cancels_) cancel();
  }

 private:
  boost::asio::io_context& io_;
  std::vector<std::function<void()>> cancels_;
  bool cancelled_ = false;
};

}  // namespace fernlight::webrtc
