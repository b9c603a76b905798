#include "internal/webrtc/peer/system_roots.h"

namespace fernlight::webrtc {

void LoadSystemRoots(SSL_CTX* ctx) { SSL_CTX_set_default_verify_paths(ctx); }

}  // namespace fernlight::webrtc
