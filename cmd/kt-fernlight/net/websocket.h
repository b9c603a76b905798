// The WebSocket client under the gateway link: text messages both ways over TCP
// (through a CONNECT proxy when one is set) and TLS, a bearer token on the opening
// handshake, a size limit on what is read, and a keep-alive ping. It knows nothing
// of the messages it carries.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/kt-fernlight/net/proxy.h"
#include "cmd/kt-fernlight/net/tls_trust.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace fernlight::app {

// The server answered the opening handshake with 401.
inline const base::Error errWebSocketUnauthorized = base::NewError("the WebSocket handshake was answered with 401");

// One open WebSocket. SendText may be called from any thread (writes are
// serialised); RecvText by one reader at a time.
class webSocket {
 public:
  virtual ~webSocket() = default;
  // One text message; 15 s at most.
  virtual base::Error SendText(const base::Context& ctx, const std::string& text) = 0;
  // The next text message. When ctx ends the read stays pending and the next
  // RecvText takes it up.
  virtual base::Result<std::string> RecvText(const base::Context& ctx) = 0;
  // The closing handshake with status 1000 and reason, 5 s at most.
  virtual void Close(std::string_view reason) = 0;
};

// Opens the WebSocket at address ("ws" or "wss" scheme) with the bearer token;
// messages larger than maxMessage are refused when read. ctx, limited to 30 s,
// governs the dial only; the keep-alive runs until ctx ends or the socket closes.
base::Result<std::shared_ptr<webSocket>> dialWebSocket(const base::Context& ctx, const netAddress& address,
                                                       const std::optional<netAddress>& proxy, std::string_view token,
                                                       const TLSConfig& tls, std::size_t maxMessage);

}  // namespace fernlight::app
