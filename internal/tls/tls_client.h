// TLS client contexts, one way for every client of the program (the join request
// and gateway link, TURN over TLS): TLS 1.2 or newer, the server's chain and host
// name checked against the roots the platform trusts, plus extra roots the caller
// names. On Windows the system's chain engine and SSL policy judge the chain, so
// what a computer's policy distrusts or adds counts for every connection alike.
#pragma once

#include <openssl/ssl.h>

#include <span>
#include <string>

#include "internal/base/error.h"

namespace fernlight::tls {

// A new client context (the caller frees it, or hands it to an owner that does);
// extraRootsDER are certificates trusted as roots besides the system's.
base::Result<SSL_CTX*> NewClientContext(std::span<const std::string> extraRootsDER = {});

// Per connection: the server name sent and the host name the certificate must
// carry (a DNS name or an IP address).
base::Error PrepareConnection(SSL* ssl, const std::string& host);

// Whether host is an IPv4 or IPv6 address rather than a name.
bool IsIPAddress(const std::string& host);

}  // namespace fernlight::tls
