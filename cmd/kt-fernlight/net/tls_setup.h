// How a TLSConfig is applied to OpenSSL: the platform files decide where the
// trusted roots come from and how the server's chain is checked.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "cmd/kt-fernlight/net/tls_trust.h"
#include "internal/base/error.h"

namespace fernlight::app {

// A client context requiring TLS 1.2 or newer whose chain check trusts the
// platform's roots and the config's extra ones.
base::Result<SSL_CTX*> newClientContext(const TLSConfig& config);

// Per connection: the server name sent and the host name the certificate must
// carry (a DNS name or an IP address).
base::Error prepareConnection(SSL* ssl, const std::string& host);

}  // namespace fernlight::app
