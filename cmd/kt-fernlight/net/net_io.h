// The asynchronous plumbing shared by the HTTPS client and the gateway link: an
// io_context with a thread of its own, operations that a Context can stop, and
// the opening of a TCP (through a CONNECT proxy) and TLS connection. Only the
// .cpp files of the link include it.
#pragma once

#include <utility>  // before Asio: its awaitable.hpp needs std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "cmd/kt-fernlight/net/proxy.h"
#include "cmd/kt-fernlight/net/tls_trust.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/thread.h"

namespace fernlight::app {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// An io_context run by one thread of its own until destroyed. Everything that
// touches a connection's sockets runs on that thread.
class ioThread {
 public:
  ioThread();
  ~ioThread();  // must not run on the io thread itself
  // Stops the thread; handlers not yet run are dropped. Idempotent.
  void Join();
  ioThread(const ioThread&) = delete;
  ioThread& operator=(const ioThread&) = delete;

  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  base::Thread thread_;
};

// Set by an abort (on the io thread). Closing the socket stops the operation
// under way; a step that finds the flag set starts nothing new, so an abort
// that falls between two steps (say before the socket exists) still counts.
struct abortFlag {
  bool set = false;
};

using opFunc = std::function<asio::awaitable<base::Error>()>;

// Runs op on io and waits until it has finished. When ctx ends first, abort runs
// on the io thread (it must make op finish soon, say by closing the socket) and
// the result is ctx's error.
base::Error runOp(asio::io_context& io, const base::Context& ctx, opFunc op, std::function<void()> abort);

// The text of a system or library error code, without the category's prefix.
std::string codeText(const beast::error_code& ec);

// An OpenSSL client context for config, owned by the Asio wrapper.
base::Result<std::shared_ptr<asio::ssl::context>> sslContext(const TLSConfig& config);

// Connects s to address, or to proxy followed by a CONNECT tunnel to address.
asio::awaitable<base::Error> openTCP(beast::tcp_stream& s, tcp::resolver& resolver, const netAddress& address,
                                     const std::optional<netAddress>& proxy, const abortFlag& aborted);

// The TLS client handshake for host, which the server's certificate must name.
asio::awaitable<base::Error> handshakeTLS(beast::ssl_stream<beast::tcp_stream>& s, const std::string& host,
                                          const abortFlag& aborted);

// The error of a step that found the abort flag set (runOp reports the context's).
base::Error abortedError();

}  // namespace fernlight::app
