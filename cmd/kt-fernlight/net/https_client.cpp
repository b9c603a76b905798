#include "cmd/kt-fernlight/net/https_client.h"

#include <cstdint>
#include <limits>

#include "cmd/kt-fernlight/net/net_io.h"
#include "internal/base/text.h"

namespace fernlight::app {
namespace {

namespace http = beast::http;
using asio::redirect_error;
using asio::use_awaitable;

template <class Stream>
asio::awaitable<base::Error> exchange(Stream& s, const netAddress& a, const httpRequest& in, std::size_t maxBody,
                                      httpResponse& out, const abortFlag& aborted) {
  beast::error_code ec;
  http::request<http::string_body> req{http::string_to_verb(in.method), a.target, 11};
  req.set(http::field::host, a.HostHeader());
  for (const auto& [k, v] : in.headers) req.set(k, v);
  if (!in.body.empty() || in.method == "POST") {
    req.body() = in.body;
    req.prepare_payload();
  }
  co_await http::async_write(s, req, redirect_error(use_awaitable, ec));
  if (aborted.set) co_return abortedError();
  if (ec) co_return base::NewError("write request: " + codeText(ec));

  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> res;
  res.body_limit(std::numeric_limits<std::uint64_t>::max());
  co_await http::async_read_header(s, buf, res, redirect_error(use_awaitable, ec));
  if (aborted.set) co_return abortedError();
  if (ec) co_return base::NewError("read answer: " + codeText(ec));
  out.status = res.get().result_int();
  // The body up to maxBody; what went wrong after the header only ends it early.
  char chunk[8192];
  while (!res.is_done() && out.body.size() < maxBody) {
    res.get().body().data = chunk;
    res.get().body().size = sizeof chunk;
    co_await http::async_read(s, buf, res, redirect_error(use_awaitable, ec));
    if (aborted.set) co_return abortedError();
    if (ec == http::error::need_buffer) ec = {};
    out.body.append(chunk, sizeof chunk - res.get().body().size);
    if (ec) {
      out.bodyErr = base::NewError("read body: " + codeText(ec));
      break;
    }
  }
  if (out.body.size() > maxBody) out.body.resize(maxBody);
  co_return base::Error();
}

}  // namespace

httpsClient::httpsClient(TLSConfig tls, proxyEnv proxies, base::Duration limit)
    : tls_(std::move(tls)), proxies_(std::move(proxies)), limit_(limit) {}

base::Result<httpResponse> httpsClient::Do(const base::Context& ctx, const httpRequest& req, std::size_t maxBody) {
  // Errors name the method and address, as the person reading a log expects.
  std::string what = req.method.substr(0, 1);
  for (size_t i = 1; i < req.method.size(); ++i) what += char(std::tolower((unsigned char)req.method[i]));
  what += " " + base::Quote(req.url);
  auto fail = [&](const base::Error& e) { return base::Fail(base::Wrap(what, e)); };

  base::Result<netAddress> a = parseURL(req.url);
  if (!a) return fail(a.error());
  const bool secure = a->scheme == "https";
  if (!secure && !(a->scheme == "http" && isLoopbackHost(a->host))) {
    return fail(base::NewError("unsupported protocol scheme " + base::Quote(a->scheme)));
  }
  auto proxy = proxyFor(proxies_, *a);
  if (!proxy) return fail(proxy.error());

  auto [rctx, cancel] = base::WithTimeout(ctx, limit_);
  ioThread t;
  tcp::resolver resolver(t.io());
  httpResponse out;
  abortFlag aborted;
  base::Error err;
  if (secure) {
    auto ssl = sslContext(tls_);
    if (!ssl) return fail(ssl.error());
    beast::ssl_stream<beast::tcp_stream> s(t.io(), **ssl);
    err = runOp(
        t.io(), rctx,
        [&]() -> asio::awaitable<base::Error> {
          if (base::Error e = co_await openTCP(beast::get_lowest_layer(s), resolver, *a, *proxy, aborted)) co_return e;
          if (base::Error e = co_await handshakeTLS(s, a->host, aborted)) co_return e;
          co_return co_await exchange(s, *a, req, maxBody, out, aborted);
        },
        [&] {
          aborted.set = true;
          resolver.cancel();
          beast::get_lowest_layer(s).close();
        });
  } else {
    beast::tcp_stream s(t.io());
    err = runOp(
        t.io(), rctx,
        [&]() -> asio::awaitable<base::Error> {
          if (base::Error e = co_await openTCP(s, resolver, *a, *proxy, aborted)) co_return e;
          co_return co_await exchange(s, *a, req, maxBody, out, aborted);
        },
        [&] {
          aborted.set = true;
          resolver.cancel();
          s.close();
        });
  }
  cancel();
  if (err) return fail(err);
  return out;
}

}  // namespace fernlight::app
