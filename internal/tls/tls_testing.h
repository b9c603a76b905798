// A server identity made afresh and a TLS handshake over memory, so that tests of
// every TLS client see what the client accepts and refuses without a network.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "internal/base/error.h"

namespace fernlight::tls::testing {

// A certificate authority of its own and a server certificate it signed for one
// DNS name. The authority is trusted nowhere unless a test adds it.
class ServerIdentity {
 public:
  static base::Result<ServerIdentity> Make(const std::string& dnsName);
  const std::string& AuthorityDER() const { return caDER_; }

  // Runs a handshake between a client made from clientContext, prepared for host
  // with PrepareConnection, and a server showing this identity; none when it
  // completes, else why the client gave up.
  base::Error Handshake(SSL_CTX* clientContext, const std::string& host) const;

 private:
  struct keys;
  std::shared_ptr<keys> k_;
  std::string caDER_;
};

}  // namespace fernlight::tls::testing
