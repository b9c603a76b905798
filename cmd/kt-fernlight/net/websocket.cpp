#include "cmd/kt-fernlight/net/websocket.h"

#include "cmd/kt-fernlight/net/net_io.h"

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <mutex>
#include <optional>

#include "internal/base/select.h"
#include "internal/base/thread.h"

namespace fernlight::app {
namespace {

namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::redirect_error;
using asio::use_awaitable;
using namespace std::chrono_literals;

constexpr base::Duration kDialLimit = 30s;
constexpr base::Duration kWriteLimit = 15s;
constexpr base::Duration kPingEvery = 30s;
constexpr base::Duration kPongWait = 20s;
constexpr base::Duration kCloseWait = 5s;

// What a read's error code means to the reader of a log.
base::Error readError(const beast::error_code& ec, const websocket::close_reason& cr, std::size_t maxMessage) {
  if (ec == websocket::error::closed) {
    std::string text = "the gateway closed the connection: status " + std::to_string(cr.code);
    if (!cr.reason.empty()) text += " " + std::string(cr.reason.data(), cr.reason.size());
    return base::NewError(text);
  }
  if (ec == websocket::error::message_too_big) {
    return base::NewError("failed to read a gateway message: larger than " + std::to_string(maxMessage) + " bytes");
  }
  return base::NewError("failed to read a gateway message: " + codeText(ec));
}

// Opens TCP (maybe through the proxy) and, for wss, TLS on top.
asio::awaitable<base::Error> openTransport(beast::tcp_stream& s, tcp::resolver& r, const netAddress& a,
                                           const std::optional<netAddress>& proxy, const abortFlag& aborted) {
  co_return co_await openTCP(s, r, a, proxy, aborted);
}

asio::awaitable<base::Error> openTransport(beast::ssl_stream<beast::tcp_stream>& s, tcp::resolver& r,
                                           const netAddress& a, const std::optional<netAddress>& proxy,
                                           const abortFlag& aborted) {
  if (base::Error e = co_await openTCP(beast::get_lowest_layer(s), r, a, proxy, aborted)) co_return e;
  co_return co_await handshakeTLS(s, a.host, aborted);
}

// One WebSocket connection. The stream is touched only on the io thread; callers
// hand it work and wait on latches. The reader's read may stay pending across
// Recv calls; the keep-alive runs on a thread of its own.
template <class Stream>
class wsConn final : public webSocket {
 public:
  template <class... Args>
  explicit wsConn(std::size_t maxMessage, std::shared_ptr<asio::ssl::context> ssl, Args&&... streamArgs)
      : maxMessage_(maxMessage),
        ssl_(std::move(ssl)),
        ws_(io_->io(), std::forward<Args>(streamArgs)...),
        resolver_(io_->io()) {}

  ~wsConn() override {
    closed_.Set();
    base::Latch gone;
    asio::post(io_->io(), [&] {
      resolver_.cancel();
      beast::get_lowest_layer(ws_).close();
      gone.Set();
    });
    gone.Wait();
    keepAlive_.Join();
    // Handlers of aborted operations are dropped with the thread, so none runs
    // once the stream is gone.
    io_->Join();
  }

  base::Error Dial(const base::Context& ctx, const netAddress& a, const std::optional<netAddress>& proxy,
                   std::string token) {
    auto [dctx, cancel] = base::WithTimeout(ctx, kDialLimit);
    int status = 0;
    abortFlag aborted;
    base::Error err = runOp(
        io_->io(), dctx,
        [&]() -> asio::awaitable<base::Error> {
          if (base::Error e = co_await openTransport(ws_.next_layer(), resolver_, a, proxy, aborted)) co_return e;
          ws_.set_option(websocket::stream_base::decorator([&token](websocket::request_type& req) {
            req.erase(http::field::user_agent);
            req.set(http::field::authorization, "Bearer " + token);
          }));
          ws_.read_message_max(maxMessage_);
          ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::pong) return;
            std::lock_guard lock(pongMu_);
            if (pong_) pong_->Set();
          });
          websocket::response_type res;
          beast::error_code ec;
          co_await ws_.async_handshake(res, a.HostHeader(), a.target, redirect_error(use_awaitable, ec));
          if (aborted.set) co_return abortedError();
          status = res.result_int();
          // The header no longer carries the token after the handshake.
          ws_.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
          if (!ec) co_return base::Error();
          if (ec == websocket::error::upgrade_declined) {
            co_return base::NewError("the gateway refused the WebSocket: status " + std::to_string(status));
          }
          co_return base::NewError("WebSocket handshake with " + a.HostPort() + ": " + codeText(ec));
        },
        [&] {
          aborted.set = true;
          resolver_.cancel();
          beast::get_lowest_layer(ws_).close();
        });
    cancel();
    std::fill(token.begin(), token.end(), '\0');
    if (err && status == 401) return errWebSocketUnauthorized;
    return err;
  }

  // The keep-alive, started once the dial has succeeded.
  void StartKeepAlive(const base::Context& ctx) {
    // Armed here so that the first ping is due 30 s after the dial.
    auto first = std::make_shared<base::Timer>(ctx.GetClock(), kPingEvery);
    keepAlive_ =
        base::Thread("websocket keep-alive", [this, ctx, first]() mutable { keepAlive(ctx, std::move(first)); });
  }

  base::Error SendText(const base::Context& ctx, const std::string& text) override {
    std::lock_guard lock(mu_);
    auto [wctx, cancel] = base::WithTimeout(ctx, kWriteLimit);
    base::Error err = runOp(
        io_->io(), wctx,
        [&]() -> asio::awaitable<base::Error> {
          beast::error_code ec;
          ws_.text(true);
          co_await ws_.async_write(asio::buffer(text), redirect_error(use_awaitable, ec));
          if (ec) co_return base::NewError("failed to write a gateway message: " + codeText(ec));
          co_return base::Error();
        },
        // A write that cannot finish leaves the stream unusable: drop it.
        [&] { beast::get_lowest_layer(ws_).close(); });
    cancel();
    if (err && wctx.Err() && !ctx.Err()) return base::Wrap("failed to write a gateway message", err);
    return err;
  }

  base::Result<std::string> RecvText(const base::Context& ctx) override {
    if (base::Error err = ctx.Err()) return base::Fail(err);
    if (!read_) {
      read_ = std::make_shared<pendingRead>();
      asio::post(io_->io(), [this, r = read_] {
        ws_.async_read(r->buf, [this, r](beast::error_code ec, std::size_t) {
          r->ec = ec;
          if (ec) r->reason = ws_.reason();
          r->done.Set();
        });
      });
    }
    if (base::Select({base::LatchCase(read_->done), base::DoneCase(ctx)}) == 1) return base::Fail(ctx.Err());
    std::shared_ptr<pendingRead> r = std::move(read_);
    // A read that failed because the caller stopped waiting and closed the
    // socket reports the stop, not the broken read it caused.
    if (r->ec && ctx.Err()) return base::Fail(ctx.Err());
    if (r->ec) return base::Fail(readError(r->ec, r->reason, maxMessage_));
    return beast::buffers_to_string(r->buf.data());
  }

  void Close(std::string_view reason) override {
    closed_.Set();
    if (reason.size() > 123) reason = reason.substr(0, 123);  // the most a close frame carries
    websocket::close_reason cr(websocket::close_code::normal, beast::string_view(reason.data(), reason.size()));
    auto [cctx, cancel] = base::WithTimeout(base::Context(), kCloseWait);
    base::Ignore(runOp(
                     io_->io(), cctx,
                     [&]() -> asio::awaitable<base::Error> {
                       beast::error_code ec;
                       co_await ws_.async_close(cr, redirect_error(use_awaitable, ec));
                       beast::get_lowest_layer(ws_).close();
                       co_return base::Error();
                     },
                     [&] { beast::get_lowest_layer(ws_).close(); }),
                 "past the wait the socket is closed all the same");
    cancel();
  }

 private:
  struct pendingRead {
    base::Latch done;
    beast::error_code ec;
    websocket::close_reason reason;
    beast::flat_buffer buf;
  };
  struct pendingPing {
    base::Latch done;
    beast::error_code ec;
  };

  void keepAlive(base::Context ctx, std::shared_ptr<base::Timer> tick) {
    const auto& clock = ctx.GetClock();
    for (;;) {
      if (base::Select({base::TimerCase(*tick), base::DoneCase(ctx), base::LatchCase(closed_)}) != 0) return;
      tick = std::make_shared<base::Timer>(clock, kPingEvery);
      auto pong = std::make_shared<base::Latch>();
      {
        std::lock_guard lock(pongMu_);
        pong_ = pong;
      }
      auto ping = std::make_shared<pendingPing>();
      asio::post(io_->io(), [this, ping] {
        ws_.async_ping({}, [ping](beast::error_code ec) {
          ping->ec = ec;
          ping->done.Set();
        });
      });
      base::Timer wait(clock, kPongWait);
      bool sent = false;
      bool answered = false;
      while (!answered) {
        size_t i = base::Select({base::LatchCase(*pong), sent ? base::NeverCase() : base::LatchCase(ping->done),
                                 base::TimerCase(wait), base::DoneCase(ctx), base::LatchCase(closed_)});
        if (i == 0) {
          answered = true;
        } else if (i == 1) {
          if (ping->ec) return;
          sent = true;
        } else {
          // A pong that came just as the wait ran out still counts.
          if (i == 2 && pong->IsSet()) break;
          // The ping ends at the latest when its write fails or the stream is closed.
          ping->done.Wait();
          return;
        }
      }
    }
  }

  const std::size_t maxMessage_;
  std::unique_ptr<ioThread> io_ = std::make_unique<ioThread>();
  std::shared_ptr<asio::ssl::context> ssl_;
  websocket::stream<Stream> ws_;
  tcp::resolver resolver_;
  std::mutex mu_;                      // one write at a time
  std::shared_ptr<pendingRead> read_;  // the reader's own
  std::mutex pongMu_;
  std::shared_ptr<base::Latch> pong_;
  base::Latch closed_;
  base::Thread keepAlive_;
};

}  // namespace

base::Result<std::shared_ptr<webSocket>> dialWebSocket(const base::Context& ctx, const netAddress& a,
                                                       const std::optional<netAddress>& proxy, std::string_view token,
                                                       const TLSConfig& tls, std::size_t maxMessage) {
  if (a.scheme == "ws") {
    auto c = std::make_shared<wsConn<beast::tcp_stream>>(maxMessage, nullptr);
    if (base::Error err = c->Dial(ctx, a, proxy, std::string(token))) return base::Fail(err);
    c->StartKeepAlive(ctx);
    return std::shared_ptr<webSocket>(c);
  }
  auto ssl = sslContext(tls);
  if (!ssl) return base::Fail(ssl.error());
  auto c = std::make_shared<wsConn<beast::ssl_stream<beast::tcp_stream>>>(maxMessage, *ssl, **ssl);
  if (base::Error err = c->Dial(ctx, a, proxy, std::string(token))) return base::Fail(err);
  c->StartKeepAlive(ctx);
  return std::shared_ptr<webSocket>(c);
}

}  // namespace fernlight::app
