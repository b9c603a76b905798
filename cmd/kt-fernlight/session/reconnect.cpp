// Reconnection: the same session back on a new link with the resume token,
// attempts on a growing schedule within the gateway's window, and the End told
// on a fresh link while the link is down.
#include <chrono>

#include "cmd/kt-fernlight/session/program.h"

namespace fernlight::app {

using namespace std::chrono_literals;

namespace {
constexpr base::Duration kDefaultWindow = 120s;
constexpr base::Duration kEndWhileAwayLimit = 5s;
constexpr base::Duration kEndedWait = 3s;
}  // namespace

Program::reconnectResult Program::reconnect(const base::Context& ctx, const std::string& gatewayURL,
                                            const std::string& token, const std::string& sessionID,
                                            base::Duration window, base::Chan<event>& events, programChat* chat) {
  base::Duration span = ReconnectFor > base::Duration::zero() ? ReconnectFor : window;
  if (span <= base::Duration::zero()) span = kDefaultWindow;
  auto pause = ReconnectDelay ? ReconnectDelay : reconnectDelay;
  const std::shared_ptr<base::Clock>& clock = ctx.GetClock();

  UI->Reconnecting(true);
  UI->Message(text::DROPPED);
  const base::MonoTime deadline = clock->Monotonic() + span;
  base::MonoTime next = clock->Monotonic() + pause(0);
  int attempt = 0;
  for (;;) {
    base::MonoTime now = clock->Monotonic();
    if (deadline - now <= base::Duration::zero()) return {outcome::windowRanOut};
    base::Duration wait = std::max(std::min(deadline - now, next - now), base::Duration::zero());
    {
      base::Timer timer(clock, wait);
      std::optional<event> ev;
      std::size_t i = base::Select({base::TimerCase(timer), base::RecvCase(events, ev), base::DoneCase(ctx)});
      if (i == 2) return {outcome::cancelled};
      if (i == 1) {
        timer.Stop();
        if (ev && *ev == event::pressEnd) {
          endWhileAway(ctx, gatewayURL, token);
          return {outcome::endPressed};
        }
        if (ev && *ev == event::pressChat && chat) chat->show();
        continue;  // Elevate and Install have no meaning while away
      }
    }
    now = clock->Monotonic();
    if (now >= deadline) return {outcome::windowRanOut};
    ++attempt;
    next = now + pause(attempt);

    base::Result<std::shared_ptr<conn>> dialled = Dial(ctx, gatewayURL, token);
    if (!dialled) {
      if (dialled.error().Is(errTokenRefused)) {
        Log.Info("the gateway would not take the session back; it has ended");
        return {outcome::sessionEnded};
      }
      if (ctx.Err()) return {outcome::cancelled};
      Log.Info("reconnect attempt failed", {{"attempt", attempt}, {"error", dialled.error()}});
      continue;
    }
    std::shared_ptr<link> l = openLink(ctx, *dialled, Log);
    // The handshake goes out on the new link; the current link stays none until it is done.
    handshakeResult hs = handshake(ctx, l->msgs, sessionID, [&](const contract::Value& m) { l->send(ctx, Log, m); });
    if (hs.err) {
      if (hs.err.Is(errEnded)) {
        l->close("session ended");
        return {outcome::sessionEnded};
      }
      if (ctx.Err()) {
        l->close("program closing");
        return {outcome::cancelled};
      }
      Log.Info("reconnected but the gateway did not get ready", {{"attempt", attempt}, {"error", hs.err}});
      l->close("not ready");
      continue;
    }
    UI->Reconnecting(false);
    UI->Message(text::BACK);
    return {outcome::resumed, std::move(l), std::move(hs.ready)};
  }
}

void Program::endWhileAway(const base::Context& parent, const std::string& gatewayURL, const std::string& token) {
  auto [ctx, cancel] = base::WithTimeout(parent, kEndWhileAwayLimit);
  base::Result<std::shared_ptr<conn>> dialled = Dial(ctx, gatewayURL, token);
  if (!dialled) {
    Log.Info("could not tell the gateway about End while away", {{"error", dialled.error()}});
    cancel();
    return;
  }
  std::shared_ptr<link> l = openLink(ctx, *dialled, Log);
  l->send(ctx, Log, endMsg(kEndPressed));
  waitFor(ctx, l->msgs, "ended", kEndedWait);
  l->close("session ended");
  cancel();
}

}  // namespace fernlight::app
