// The TLS of a "turns:" server's stream: the program's one client context, so the
// relay is trusted as the gateway is (the system's policy on Windows).
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "internal/base/error.h"

namespace fernlight::webrtc {

base::Result<std::unique_ptr<boost::asio::ssl::context>> NewTurnTlsContext();

}  // namespace fernlight::webrtc
