// The HTTPS client of the join: one connection per request (through the proxy
// from the environment), HTTP/1.1, TLS by the shared settings, and a limit on the
// whole request.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "cmd/kt-fernlight/net/proxy.h"
#include "cmd/kt-fernlight/net/tls_trust.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace fernlight::app {

struct httpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct httpResponse {
  int status = 0;
  std::string body;     // at most the maxBody asked for
  base::Error bodyErr;  // why the body ended early, if it did
};

// What the join needs of a client; tests give it a fake.
class httpClient {
 public:
  virtual ~httpClient() = default;
  // The client's own error when no answer came (no connection, TLS refused,
  // time-out, cancellation); otherwise the answer with up to maxBody bytes of body.
  virtual base::Result<httpResponse> Do(const base::Context& ctx, const httpRequest& req, std::size_t maxBody) = 0;
};

class httpsClient final : public httpClient {
 public:
  // Plain http is accepted only for loopback hosts.
  httpsClient(TLSConfig tls, proxyEnv proxies = proxyEnv::FromEnvironment(),
              base::Duration limit = std::chrono::seconds(30));
  base::Result<httpResponse> Do(const base::Context& ctx, const httpRequest& req, std::size_t maxBody) override;

 private:
  TLSConfig tls_;
  proxyEnv proxies_;
  base::Duration limit_;
};

}  // namespace fernlight::app
