#include "internal/webrtc/peer/transport/turn_tls.h"

#include "internal/tls/tls_client.h"

namespace fernlight::webrtc {

base::Result<std::unique_ptr<boost::asio::ssl::context>> NewTurnTlsContext() {
  base::Result<SSL_CTX*> ctx = tls::NewClientContext();
  if (!ctx) return base::Fail(ctx.error());
  return std::make_unique<boost::asio::ssl::context>(*ctx);  // owns it from here
}

}  // namespace fernlight::webrtc
