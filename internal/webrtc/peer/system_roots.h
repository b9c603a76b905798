// The system's trusted certificate authorities for a TLS client context: the
// TURN servers behind "turns:" addresses are checked against them.
#pragma once

#include <openssl/ssl.h>

namespace fernlight::webrtc {

void LoadSystemRoots(SSL_CTX* ctx);

}  // namespace fernlight::webrtc
