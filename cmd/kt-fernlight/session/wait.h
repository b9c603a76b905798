// Waiting on the gateway's messages for one of a wanted type, and the pause
// between reconnection attempts.
#pragma once

#include <string_view>

#include "cmd/kt-fernlight/gateway/messages.h"
#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace fernlight::app {

// An "ended" arrived while waiting for another message.
extern const base::Error errEnded;  // "session ended"
// The link's queue closed while waiting.
extern const base::Error errConnectionClosed;  // "connection closed"

// One message of the wanted type, or the error that ended the wait; an "ended"
// comes with its message and errEnded.
struct waitResult {
  serverMsg msg;
  base::Error err;
};
// Waits on msgs for a message of type within timeout (on ctx's clock); other
// messages are dropped.
waitResult waitFor(const base::Context& ctx, base::Chan<serverMsg>& msgs, std::string_view type,
                   base::Duration timeout);

// The default pause before reconnection attempt n: 1 s doubled per attempt, at most 10 s.
base::Duration reconnectDelay(int attempt);

}  // namespace fernlight::app
