#include "cmd/kt-fernlight/net/net_io.h"

#include <exception>

#include "internal/base/select.h"
#include "internal/tls/tls_client.h"

namespace fernlight::app {
namespace {

namespace http = beast::http;
using asio::redirect_error;
using asio::use_awaitable;

std::string base64(std::string_view in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int k = 3; k >= 0; --k) out += kAlphabet[(v >> (6 * k)) & 63];
  }
  if (i < in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (i + 1 < in.size() ? (unsigned char)in[i + 1] << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// %XX escapes of a URL's user information.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit((unsigned char)s[i + 1]) &&
        std::isxdigit((unsigned char)s[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

base::Error netError(std::string_view what, const beast::error_code& ec) {
  return base::NewError(std::string(what) + ": " + codeText(ec));
}

}  // namespace

ioThread::ioThread()
    : guard_(asio::make_work_guard(io_)), thread_("network", [this] {
        // A handler that throws must not take the thread down with the operations
        // that others still wait for: it is dropped and the loop goes on.
        for (;;) {
          try {
            io_.run();
            return;
          } catch (...) {
          }
        }
      }) {}

ioThread::~ioThread() { Join(); }

void ioThread::Join() {
  if (!thread_.Joinable()) return;
  guard_.reset();
  io_.stop();
  thread_.Join();
}

base::Error runOp(asio::io_context& io, const base::Context& ctx, opFunc op, std::function<void()> abort) {
  if (base::Error err = ctx.Err()) return err;
  base::Latch done;
  base::Error result;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, base::Error r) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        r = base::NewError(std::string("network failure: ") + x.what());
      } catch (...) {
        r = base::NewError("network failure");
      }
    }
    result = std::move(r);
    done.Set();
  });
  if (base::Select({base::LatchCase(done), base::DoneCase(ctx)}) == 0) return result;
  asio::post(io, std::move(abort));
  done.Wait();
  return ctx.Err();
}

std::string codeText(const beast::error_code& ec) {
  if (ec == asio::error::operation_aborted) return "operation cancelled";
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) return "connection closed by the peer";
  return ec.message();
}

base::Result<std::shared_ptr<asio::ssl::context>> sslContext(const TLSConfig& config) {
  auto raw = tls::NewClientContext(config.ExtraRoots());
  if (!raw) return base::Fail(raw.error());
  return std::make_shared<asio::ssl::context>(*raw);
}

base::Error abortedError() {
  static const base::Error err = base::NewError("operation cancelled");
  return err;
}

asio::awaitable<base::Error> openTCP(beast::tcp_stream& s, tcp::resolver& resolver, const netAddress& address,
                                     const std::optional<netAddress>& proxy, const abortFlag& aborted) {
  const netAddress& first = proxy ? *proxy : address;
  beast::error_code ec;
  auto endpoints = co_await resolver.async_resolve(first.host, first.port, redirect_error(use_awaitable, ec));
  if (aborted.set) co_return abortedError();
  if (ec) co_return netError("lookup " + first.host, ec);
  co_await s.async_connect(endpoints, redirect_error(use_awaitable, ec));
  if (aborted.set) co_return abortedError();
  if (ec) co_return netError("dial tcp " + first.HostPort(), ec);
  if (!proxy) co_return base::Error();

  http::request<http::empty_body> req{http::verb::connect, address.HostPort(), 11};
  req.set(http::field::host, address.HostPort());
  if (!proxy->userinfo.empty()) {
    std::string user = proxy->userinfo, pass;
    if (size_t colon = user.find(':'); colon != std::string::npos) {
      pass = user.substr(colon + 1);
      user.resize(colon);
    }
    req.set(http::field::proxy_authorization, "Basic " + base64(unescape(user) + ":" + unescape(pass)));
  }
  co_await http::async_write(s, req, redirect_error(use_awaitable, ec));
  if (aborted.set) co_return abortedError();
  if (ec) co_return netError("proxy " + proxy->HostPort(), ec);
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> answer;
  answer.skip(true);  // an answer to CONNECT has no body
  co_await http::async_read_header(s, buf, answer, redirect_error(use_awaitable, ec));
  if (ec) co_return netError("proxy " + proxy->HostPort(), ec);
  const auto& res = answer.get();
  if (res.result_int() != 200) {
    co_return base::NewError("proxy " + proxy->HostPort() + " refused the tunnel: " + std::to_string(res.result_int()) +
                             " " + std::string(res.reason()));
  }
  co_return base::Error();
}

asio::awaitable<base::Error> handshakeTLS(beast::ssl_stream<beast::tcp_stream>& s, const std::string& host,
                                          const abortFlag& aborted) {
  if (base::Error err = tls::PrepareConnection(s.native_handle(), host)) co_return err;
  beast::error_code ec;
  co_await s.async_handshake(asio::ssl::stream_base::client, redirect_error(use_awaitable, ec));
  if (aborted.set) co_return abortedError();
  if (ec) co_return netError("tls handshake with " + host, ec);
  co_return base::Error();
}

}  // namespace fernlight::app
