#include "cmd/kt-fernlight/gateway/gateway_link.h"

#include "cmd/kt-fernlight/net/websocket.h"
#include "internal/contract/json.h"

namespace fernlight::app {
namespace {

// The gateway's messages over one WebSocket.
class gatewayConn final : public conn {
 public:
  explicit gatewayConn(std::shared_ptr<webSocket> ws) : ws_(std::move(ws)) {}

  base::Error Send(const base::Context& ctx, const contract::Value& msg) override {
    if (!msg.IsObject()) return base::NewError("a gateway message must be a JSON object");
    return ws_->SendText(ctx, encodeMessage(msg));
  }

  base::Result<serverMsg> Recv(const base::Context& ctx) override {
    base::Result<std::string> text = ws_->RecvText(ctx);
    if (!text) return base::Fail(text.error());
    return readGatewayMessage(*text);
  }

  void Close(std::string_view reason) override { ws_->Close(reason); }

 private:
  std::shared_ptr<webSocket> ws_;
};

}  // namespace

base::Result<std::shared_ptr<conn>> dialGateway(const base::Context& ctx, std::string_view url, std::string_view token,
                                                const TLSConfig& tls, const proxyEnv& proxies) {
  base::Result<netAddress> a = parseURL(url);
  if (!a) return base::Fail(a.error());
  if (a->scheme != "wss" && a->scheme != "ws") {
    return base::Fail(base::NewError("the gateway address is not a WebSocket address"));
  }
  // The bearer token is never sent in the clear, except to this computer itself.
  if (a->scheme == "ws" && !isLoopbackHost(a->host)) {
    return base::Fail(base::NewError("the gateway address must use wss:// unless it is this computer"));
  }
  auto proxy = proxyFor(proxies, *a);
  if (!proxy) return base::Fail(proxy.error());
  auto ws = dialWebSocket(ctx, *a, *proxy, token, tls, kMaxGatewayMessage);
  if (!ws) {
    if (ws.error() == errWebSocketUnauthorized) return base::Fail(errTokenRefused);
    return base::Fail(base::Wrap("failed to open the gateway connection", ws.error()));
  }
  return std::shared_ptr<conn>(std::make_shared<gatewayConn>(std::move(*ws)));
}

link::link(const base::Context& ctx, std::shared_ptr<conn> connection, base::Logger log) : c(std::move(connection)) {
  auto [rctx, cancel] = base::WithCancel(ctx);
  stop = cancel;
  reader_ = base::Thread(
      "gateway reader", [this, rctx = rctx] { read(rctx); }, std::move(log));
}

link::~link() {
  stop();
  reader_.Join();
}

void link::read(base::Context ctx) {
  // However the reader ends, an exception included, the driver finds the queue
  // closed with a cause; after an ordinary end the cause is already there.
  struct ending {
    link& l;
    ~ending() {
      l.recvErr.TrySend(base::NewError("the gateway reader ended unexpectedly"));
      l.msgs.Close();
    }
  } end{*this};
  for (;;) {
    base::Result<serverMsg> m = c->Recv(ctx);
    if (!m) {
      recvErr.TrySend(m.error());
      return;
    }
    // When the queue is full the reader waits, which holds the gateway back.
    if (msgs.Send(ctx, std::move(*m))) {
      recvErr.TrySend(ctx.Err());
      return;
    }
  }
}

void link::send(const base::Context& ctx, const base::Logger& log, const contract::Value& msg) const {
  if (base::Error err = c->Send(ctx, msg)) log.Warn("send to the gateway failed", {{"error", err}});
}

void link::close(std::string_view reason) const {
  stop();
  c->Close(reason);
}

std::shared_ptr<link> openLink(const base::Context& ctx, std::shared_ptr<conn> connection, base::Logger log) {
  return std::make_shared<link>(ctx, std::move(connection), std::move(log));
}

}  // namespace fernlight::app
