// The gateway link: a WebSocket connection to the session's gateway carrying JSON
// messages both ways, with a keep-alive, size rules for what it accepts and the
// strict test of the provider brand envelope; and the link, which runs one reader
// per connection and hands the messages to the session driver through a queue.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "cmd/kt-fernlight/gateway/messages.h"
#include "cmd/kt-fernlight/net/proxy.h"
#include "cmd/kt-fernlight/net/tls_trust.h"
#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/thread.h"
#include "internal/contract/json.h"

namespace fernlight::app {

// The gateway answered the opening handshake with 401.
inline const base::Error errTokenRefused = base::NewError("the gateway did not accept the connection token");

inline constexpr std::size_t kLinkQueue = 64;

// The gateway connection as the session driver sees it. Send may be called from
// any thread (writes are serialised); Recv only by the link's reader.
class conn {
 public:
  virtual ~conn() = default;
  // Sends msg, which must be a JSON object, as one text message: compact, keys in
  // ascending order, <, > and & escaped. The encoding or write error.
  virtual base::Error Send(const base::Context& ctx, const contract::Value& msg) = 0;
  // The next message, checked and decoded. When ctx ends the read stays pending
  // and the next Recv takes it up.
  virtual base::Result<serverMsg> Recv(const base::Context& ctx) = 0;
  // The closing handshake with status 1000 and reason.
  virtual void Close(std::string_view reason) = 0;
};

// Opens the WebSocket to url ("wss://", or "ws://" for a loopback host only) with
// the bearer token. errTokenRefused on 401, otherwise the dial's error. ctx,
// limited to 30 s, governs the dial only; the keep-alive runs until ctx ends.
base::Result<std::shared_ptr<conn>> dialGateway(const base::Context& ctx, std::string_view url, std::string_view token,
                                                const TLSConfig& tls,
                                                const proxyEnv& proxies = proxyEnv::FromEnvironment());

// One connection together with its reader. Every link posts exactly one error on
// recvErr, before msgs closes, also when the reader ends by an exception (which
// log gets as Error).
class link {
 public:
  link(const base::Context& ctx, std::shared_ptr<conn> connection, base::Logger log = {});
  ~link();  // stops the reader and waits for it
  link(const link&) = delete;
  link& operator=(const link&) = delete;

  // Send of the connection; a failure is logged as Warn "send to the gateway failed".
  void send(const base::Context& ctx, const base::Logger& log, const contract::Value& msg) const;
  // Ends the reader, then closes the connection with reason.
  void close(std::string_view reason) const;

  const std::shared_ptr<conn> c;
  base::Chan<serverMsg> msgs{kLinkQueue};
  base::Chan<base::Error> recvErr{1};
  base::CancelFunc stop;

 private:
  void read(base::Context ctx);
  base::Thread reader_;
};

// A link on connection whose reader already runs.
std::shared_ptr<link> openLink(const base::Context& ctx, std::shared_ptr<conn> connection, base::Logger log = {});

}  // namespace fernlight::app
