#include "cmd/kt-fernlight/session/wait.h"

#include <chrono>
#include <optional>
#include <string>

#include "internal/base/select.h"

namespace fernlight::app {

using namespace std::chrono_literals;

const base::Error errEnded = base::NewError("session ended");
const base::Error errConnectionClosed = base::NewError("connection closed");

waitResult waitFor(const base::Context& ctx, base::Chan<serverMsg>& msgs, std::string_view type,
                   base::Duration timeout) {
  // One timer for the whole wait: dropped messages do not restart it.
  base::Timer timer(ctx.GetClock(), timeout);
  for (;;) {
    std::optional<serverMsg> m;
    switch (base::Select({base::RecvCase(msgs, m), base::TimerCase(timer), base::DoneCase(ctx)})) {
      case 0:
        if (!m) return {{}, errConnectionClosed};
        if (m->Type == type) return {std::move(*m), {}};
        if (m->Type == "ended") return {std::move(*m), errEnded};
        if (m->Type == "refused" && m->About == "consent") {
          return {{}, base::NewError("consent refused by the gateway: " + m->Code)};
        }
        continue;
      case 1: return {{}, base::NewError("timed out waiting for " + std::string(type))};
      default: return {{}, ctx.Err()};
    }
  }
}

base::Duration reconnectDelay(int attempt) {
  if (attempt < 0) attempt = 0;
  if (attempt >= 4) return 10s;
  return base::Duration(1s) * (1 << attempt);
}

}  // namespace fernlight::app
