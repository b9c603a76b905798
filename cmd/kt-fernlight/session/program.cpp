#include "cmd/kt-fernlight/session/program.h"

#include <chrono>

#include "cmd/kt-fernlight/supportcode/support_code.h"

namespace fernlight::app {

using namespace std::chrono_literals;

Program::~Program() { installTask_.Join(); }

int Program::Run(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  // Writes are not cut short by an interrupt: a write aborted half-way gives up
  // the connection, and the last "end" could then not follow. Each write has its
  // own limit; the close-down ends them.
  auto [sendCtx, sendCancel] = base::WithCancel(base::Context::Background(parent.GetClock()));
  sendCtx_ = sendCtx;
  sendCancel_ = sendCancel;
  readyTimeout_ = ReadyTimeout > base::Duration::zero() ? ReadyTimeout : base::Duration(30s);
  replaceTimeout_ = ReplaceTimeout > base::Duration::zero() ? ReplaceTimeout : base::Duration(90s);
  int code = session();
  closeDown();
  return code;
}

void Program::closeDown() {
  closeMedia();
  if (chat_) chat_->close();
  std::shared_ptr<link> l;
  {
    std::lock_guard lock(linkMu_);
    l = std::move(link_);
    link_.reset();
  }
  if (l) l->close("program closing");
  sendCancel_();
  cancel_();
  // An install still running is ended by the session context; it never outlives Run.
  installTask_.Join();
}

std::shared_ptr<link> Program::currentLink() const {
  std::lock_guard lock(linkMu_);
  return link_;
}

void Program::setLink(std::shared_ptr<link> l) {
  std::lock_guard lock(linkMu_);
  link_ = std::move(l);
}

void Program::sendOn(const base::Context& ctx, const contract::Value& msg) {
  std::shared_ptr<link> l = currentLink();
  if (!l) return;
  // A write begun with an ended context gives up the connection, which would
  // also lose the last "end" that follows an interrupt on a deadline of its own.
  if (base::Error err = ctx.Err()) {
    Log.Warn("send to the gateway failed", {{"error", err}});
    return;
  }
  l->send(ctx, Log, msg);
}

void Program::sendToGateway(const contract::Value& msg) { sendOn(sendCtx_, msg); }

void Program::sendSignal(std::string_view payload) { sendToGateway(signalMsg(payload)); }

void Program::sendFeature(bool on, std::string_view by, std::string_view reason) {
  sendToGateway(featureMsg(on, by, reason));
}

void Program::sendActivity(const Activity& a) {
  sendToGateway(activityMsg(a.Kind, a.Direction, a.Bytes, a.By, a.Name));
}

void Program::sendChat(std::string_view line) { sendToGateway(chatMsg(line)); }

contract::Value Program::hello() const { return helloMsg(ComputerName, Version); }

void Program::showControl(bool on) {
  if (auto* shower = dynamic_cast<controlShower*>(UI.get())) shower->Controlling(on);
}

handshakeResult Program::handshake(const base::Context& ctx, base::Chan<serverMsg>& msgs, std::string_view sessionID,
                                   const SendFunc& send) {
  send(hello());
  waitResult brandMsg = waitFor(ctx, msgs, kTypeProviderBrand, readyTimeout_);
  if (brandMsg.err) return {{}, text::VERIFY, brandMsg.err};
  auto decoded = brand::DecodeSupportProviderProjection(sessionID, brandMsg.msg.Projection);
  if (!decoded) return {{}, text::VERIFY, decoded.error()};
  if (!providerNonce.Match(brandMsg.msg.ProviderConnection)) {
    return {{}, text::VERIFY, base::NewError("the provider connection is not well formed")};
  }
  provider = decoded->Provider();
  send(providerBrandReadyMsg(brandMsg.msg.ProviderConnection, decoded->SessionID(), provider.ProviderID(),
                             provider.Revision()));
  waitResult ready = waitFor(ctx, msgs, "ready", readyTimeout_);
  if (ready.err) return {{}, text::REACH, ready.err};
  if (ready.msg.SessionID != sessionID || ready.msg.Company != provider.DisplayName()) {
    return {{}, text::VERIFY, base::NewError("ready names another session or provider")};
  }
  return {std::move(ready.msg), {}, {}};
}

int Program::session() {
  if (Permissions && !Handover && !Permissions(ctx_)) {
    Log.Info("stopped at the permissions step");
    return 1;
  }

  bool joinAllowInstall = false;
  if (!Handover) {
    std::string code = normaliseCode(Code);
    std::string_view note;
    for (;;) {
      while (code.empty()) {
        std::optional<std::string> entered = UI->AskCode(ctx_, note);
        if (!entered) {
          Log.Info("closed before a code was given");
          return 1;
        }
        code = normaliseCode(*entered);
        if (code.empty()) note = text::NOTE_EMPTY;
      }
      UI->Status(text::CONNECTING);
      base::Result<joinResult> joined = Join(ctx_, code);
      if (joined) {
        sessionID_ = joined->SessionID;
        token_ = joined->ConnectToken;
        gatewayURL_ = joined->GatewayURL;
        technician_ = joined->Technician;
        joinAllowInstall = joined->AllowInstall;
        scriptURL_ = joined->InstallScriptURL;
        if (scriptURL_.empty() && !Server.empty()) {
          std::string_view s = Server;
          while (s.ends_with('/')) s.remove_suffix(1);
          scriptURL_ = std::string(s) + "/install.ps1";
        }
        Log.Info("code accepted; connecting", {{"sessionId", sessionID_}});
        break;
      }
      const joinError* refusal = joined.error().As<joinError>();
      if (refusal && (refusal->Code == "wrong_code" || refusal->Code == "locked" || refusal->Status == 400)) {
        Log.Info("code refused", {{"reason", refusal->Code}});
        note = refusal->Code == "locked" ? text::NOTE_LOCKED : text::NOTE_WRONG;
        code.clear();
        continue;
      }
      Log.Error("could not join", {{"error", joined.error()}});
      UI->Finish(text::REACH);
      return 1;
    }
  } else {
    UI->Status(text::CONNECTING);
    sessionID_ = Handover->SessionID;
    gatewayURL_ = Handover->GatewayURL;
    token_ = Handover->Token;
    technician_ = Handover->Technician;
    scriptURL_ = Handover->ScriptURL;
  }
  joinAllowInstall_ = joinAllowInstall;

  base::Result<std::shared_ptr<conn>> dialled = Dial(ctx_, gatewayURL_, token_);
  if (!dialled) {
    Log.Error("could not connect to the gateway", {{"error", dialled.error()}});
    UI->Finish(text::REACH);
    return 1;
  }
  std::shared_ptr<link> l = openLink(ctx_, *dialled, Log);
  setLink(l);

  handshakeResult hs = handshake(ctx_, l->msgs, sessionID_, [this](const contract::Value& m) { sendToGateway(m); });
  if (hs.err) {
    Log.Error("the gateway did not get ready", {{"error", hs.err}});
    UI->Finish(hs.text);
    return 1;
  }
  const serverMsg& ready = hs.ready;
  if (!ready.Technician.empty()) technician_ = ready.Technician;
  installAllowed_ = Installer && (joinAllowInstall_ || ready.AllowInstall);

  // A resumed ready skips the question only for the administrator copy, which
  // carries on a session the person allowed before; anything else asks.
  if (ready.Resumed && Handover) {
    Log.Info("carrying on the session as administrator", {{"sessionId", ready.SessionID}});
    return connected(ready, true);
  }
  if (int code = consent(ready); code >= 0) return code;
  return connected(ready, false);
}

int Program::consent(const serverMsg& ready) {
  std::shared_ptr<link> l = currentLink();
  auto [askCtx, closeQuestion] = base::WithCancel(ctx_);
  auto answers = std::make_shared<base::Chan<bool>>(1);
  base::Thread asker(
      "consent question",
      [ui = UI, askCtx, answers, technician = technician_, recorded = ready.Recording, provider = provider] {
        // A question that ends without an answer, by an exception too, counts as refused.
        struct ending {
          base::Chan<bool>& answers;
          ~ending() { answers.Close(); }
        } end{*answers};
        answers->TrySend(ui->AskConsent(askCtx, technician, recorded, provider));
      },
      Log);
  auto collect = [&] {
    closeQuestion();
    asker.Join();  // no question outlives the phase
  };

  enum { allowed, refused, withdrawn, lost } result;
  std::string reason;
  for (;;) {
    std::optional<serverMsg> m;
    std::optional<bool> answer;
    std::size_t i = base::Select({base::RecvCase(l->msgs, m), base::RecvCase(*answers, answer)});
    if (i == 1) {
      result = answer.value_or(false) ? allowed : refused;
      collect();
      break;
    }
    if (!m) {
      result = lost;
      collect();
      break;
    }
    if (m->Type == "ended") {
      result = withdrawn;
      reason = m->Reason;
      collect();
      break;
    }
  }
  // An interrupt ends both the question and the link; whichever the driver saw
  // first, it counts as the question ended by the person.
  if (ctx_.Err() && (result == lost || result == allowed)) result = refused;

  switch (result) {
    case withdrawn:
      Log.Info("request withdrawn before the answer", {{"reason", reason}});
      UI->Finish(text::WITHDRAWN);
      return 0;
    case lost:
      logLinkLost(*l);
      UI->Finish(text::LOST);
      return 1;
    case refused:
      Log.Info("the person refused");
      sendToGateway(consentRefusedMsg());
      UI->Finish(text::REFUSE);
      return 0;
    case allowed: break;
  }
  base::Result<Identity> id = WhoAmI ? WhoAmI() : base::Result<Identity>(base::Fail(base::NewError("no identity")));
  if (!id) {
    Log.Error("cannot name the signed in session; refusing", {{"error", id.error()}});
    sendToGateway(consentRefusedMsg());
    UI->Finish(text::SHARE);
    return 1;
  }
  sendToGateway(consentGrantedMsg(id->SessionID, id->SID));
  consented_ = true;
  waitResult active = waitFor(ctx_, l->msgs, "active", readyTimeout_);
  if (active.err) {
    Log.Error("the session did not become active", {{"error", active.err}});
    UI->Finish(active.err.Is(errEnded) ? text::ENDED : text::REACH);
    return 1;
  }
  Log.Info("the person allowed the session");
  return -1;
}

}  // namespace fernlight::app
