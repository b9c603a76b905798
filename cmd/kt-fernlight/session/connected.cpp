// The connected phase: the connected screen, the media, and the event loop over
// the gateway's messages, the person's presses, the replacement timer and the
// end of the session.
#include <chrono>

#include "cmd/kt-fernlight/session/program.h"

namespace fernlight::app {

using namespace std::chrono_literals;

namespace {
// The last "end" after an interrupt gets a short deadline of its own, since the
// session context has already ended.
constexpr base::Duration kLastWordTimeout = 5s;
constexpr base::Duration kInstallLimit = 900s;
}  // namespace

int Program::connected(const serverMsg& ready, bool resumedStart) {
  events_ = std::make_shared<base::Chan<event>>(kEventQueue);
  bool elevated = Elevator && Elevator->Elevated();
  bool chatOn = ready.Chat && static_cast<bool>(OpenChat);
  chat_ = std::make_unique<programChat>(programChat::Settings{
      .open = chatOn ? OpenChat : OpenChatFunc(),
      .on = chatOn,
      .technician = technician_,
      .recorded = ready.Recording,
      .provider = provider,
      .sender = [this](std::string_view line) { sendChat(line); },
      .log = Log,
  });

  ConnectedInfo info{provider, technician_, elevated, installAllowed_, chatOn, ready.Recording};
  // The presses may come after Run has returned; the queue lives as long as they do.
  std::weak_ptr<base::Chan<event>> q = events_;
  auto press = [q](event e) {
    return [q, e] {
      if (auto events = q.lock()) events->TrySend(e);
    };
  };
  Actions actions{press(event::pressEnd), press(event::pressElevate), press(event::pressInstall),
                  press(event::pressChat)};
  if (base::Error err = UI->ShowConnected(info, actions)) {
    Log.Error("notice could not be shown; ending", {{"error", err}});
    sendToGateway(endMsg(kProgramClosed));
    UI->Finish(text::NOTICE);
    return 1;
  }
  if (base::Error err = startMedia(ready)) {
    Log.Error("screen could not be shared; ending", {{"error", err}});
    sendToGateway(endMsg(kProgramClosed));
    UI->Finish(text::SHARE);
    return 1;
  }
  if (resumedStart) sendToGateway(byeSignalMsg());
  return eventLoop();
}

base::Error Program::startMedia(const serverMsg& ready) {
  MediaRequest req;
  req.Input = ready.Input;
  req.Clipboard = ready.Clipboard;
  req.Files = ready.FileTransfer;
  req.NoUpload = !ready.UploadAllowed();
  req.NoDownload = !ready.DownloadAllowed();
  req.MaxFileBytes = ready.MaxFileBytes;
  req.Report = [this](const Activity& a) { sendActivity(a); };
  req.Audio = ready.Audio;
  req.ReportFeature = [this](bool on, std::string_view by, std::string_view reason) { sendFeature(on, by, reason); };
  req.Chat = ready.Chat && static_cast<bool>(OpenChat);
  if (req.Chat) {
    programChat* chat = chat_.get();
    req.ShowTyping = [chat](std::string_view viewer, bool on) { chat->typing(viewer, on); };
  }
  // The callbacks hold the Program and its chat glue without owning them. That
  // is safe because every media is closed before either goes (closeMedia runs on
  // every way out of Run, before the chat glue and the link are closed), and Close
  // lets no callback run after it has returned.
  base::Result<std::shared_ptr<app::Media>> made =
      Media([this](std::string_view payload) { sendSignal(payload); }, req);
  if (!made) return made.error();
  media_ = *made;
  // The lease outlives a reconnection: the gateway does not send it again.
  if (!leaseHolder_.empty()) media_->Control(leaseHolder_, leaseUntil_);
  if (auto typing = std::dynamic_pointer_cast<PersonTypingMedia>(media_)) {
    chat_->setPersonTyping([typing](bool on) { typing->PersonTyping(on); });
  }
  return {};
}

void Program::closeMedia() {
  std::shared_ptr<app::Media> m = std::move(media_);
  media_.reset();
  if (!m) return;
  if (chat_) chat_->setPersonTyping(nullptr);
  // Close waits for the callbacks under way, which send to the gateway: the
  // driver's thread calls it holding no lock (the senders take the link mutex).
  m->Close();
}

void Program::startInstall(std::string siteKey) {
  installTask_.Join();  // the one before has finished
  installRunning_ = true;
  installTask_ = base::Thread(
      "agent install",
      [this, siteKey = std::move(siteKey)] {
        // However the install ends, an exception included, another may start.
        struct ending {
          std::atomic<bool>& running;
          ~ending() { running = false; }
        } end{installRunning_};
        auto [ctx, cancel] = base::WithTimeout(ctx_, kInstallLimit);
        base::Error err;
        try {
          err = Installer->Install(ctx, scriptURL_, siteKey);
        } catch (...) {
          cancel();
          UI->Message(text::INSTALL_FAILED);  // the person is not left waiting
          throw;
        }
        cancel();
        if (err) {
          Log.Error("agent install failed", {{"error", err}});
          UI->Message(text::INSTALL_FAILED);
        } else {
          Log.Info("agent installed");
          UI->Message(text::INSTALLED);
        }
      },
      Log);
}

void Program::onEvent(event e) {
  switch (e) {
    case event::pressElevate:
      if (!Elevator || Elevator->Elevated()) return;
      UI->Message(text::ELEVATING);
      sendToGateway(elevateMsg());
      elevatePending_ = true;
      return;
    case event::pressInstall:
      if (!installAllowed_ || installRequested_) return;
      UI->Message(text::INSTALLING);
      sendToGateway(installMsg());
      installRequested_ = true;
      installPending_ = true;
      return;
    case event::pressChat: chat_->show(); return;
    default: return;
  }
}

// Acts on one message of the event loop; true when the session is over, with
// its exit code in code.
bool Program::onMessage(const serverMsg& m, int& code) {
  const std::string& t = m.Type;
  if (t == "chat") {
    if (chat_->message(m)) sendToGateway(chatSeenMsg(m.ChatID));
  } else if (t == "ended") {
    Log.Info("session ended by the server", {{"reason", m.Reason}});
    closeMedia();
    UI->Finish(text::ENDED);
    code = 0;
    return true;
  } else if (t == "signal") {
    if (media_) media_->Signal(m.From, m.Payload);
  } else if (t == "control") {
    std::string holder = m.Holder();
    leaseHolder_ = holder;
    leaseUntil_ = m.Until();
    if (media_) media_->Control(holder, m.Until());
    showControl(!holder.empty());
  } else if (t == "elevate") {
    // Only an elevation the person asked for, and only once per request.
    if (!Elevator || !elevatePending_) return false;
    elevatePending_ = false;
    handover h{sessionID_, gatewayURL_, m.Token, Server, technician_, scriptURL_};
    if (base::Error err = Elevator->Relaunch(h)) {
      Log.Info("not started as administrator", {{"error", err}});
      UI->Message(text::NOADMIN);
    } else {
      replaceTimer_ = std::make_unique<base::Timer>(ctx_.GetClock(), replaceTimeout_);
    }
  } else if (t == "install") {
    // Only an install the person asked for, one task at a time.
    if (!Installer || !installAllowed_ || !installPending_ || installRunning_) return false;
    installPending_ = false;
    startInstall(m.SiteKey);
  } else if (t == "refused") {
    Log.Warn("the gateway refused", {{"about", m.About}, {"code", m.Code}});
    if (m.About == "elevate") {
      elevatePending_ = false;
      UI->Message(text::NOADMIN);
    } else if (m.About == "install") {
      installPending_ = false;
      UI->Message(text::NOINSTALL);
    }
  } else if (t == "replaced") {
    Log.Info("replaced by the administrator copy");
    closeMedia();
    code = 0;
    return true;
  } else if (t == "resume_token") {
    if (!m.Token.empty()) {
      resumeToken_ = m.Token;
      window_ = std::chrono::seconds(m.ReconnectWindow());
    }
  }
  return false;
}

int Program::eventLoop() {
  std::shared_ptr<link> l = currentLink();
  for (;;) {
    std::optional<serverMsg> m;
    std::optional<event> ev;
    std::size_t i =
        base::Select({base::RecvCase(l->msgs, m), base::RecvCase(*events_, ev),
                      replaceTimer_ ? base::TimerCase(*replaceTimer_) : base::NeverCase(), base::DoneCase(ctx_)});
    // The link's reader also ends with the session context: an interrupt either way.
    if (i == 3 || (i == 0 && !m && ctx_.Err())) {
      auto [last, cancel] = base::WithTimeout(sendCtx_, kLastWordTimeout);
      sendOn(last, endMsg(kProgramClosed));
      cancel();
      return 0;
    }
    if (i == 2) {
      Log.Warn("the administrator copy did not take over in time; carrying on");
      UI->Message(text::NOADMIN);
      replaceTimer_.reset();
      continue;
    }
    if (i == 1) {
      if (ev && *ev == event::pressEnd) {
        Log.Info("End pressed");
        closeMedia();
        sendToGateway(endMsg(kEndPressed));
        UI->Finish(text::ENDED);
        return 0;
      }
      if (ev) onEvent(*ev);
      continue;
    }
    if (!m) {
      int code = linkLost(l);
      if (code >= 0) return code;
      continue;
    }
    int code = 0;
    if (onMessage(*m, code)) return code;
  }
}

void Program::logLinkLost(link& l) {
  std::optional<base::Error> err;
  l.recvErr.TryRecv(err);
  Log.Warn("connection to the gateway lost", {{"error", err.value_or(base::Error())}});
}

// The link's queue closed: reconnect when the gateway gave a resume token. -1
// when the session goes on, on the new link now in l.
int Program::linkLost(std::shared_ptr<link>& l) {
  logLinkLost(*l);
  closeMedia();
  if (resumeToken_.empty()) {
    UI->Finish(text::LOST);
    return 1;
  }
  l->close("connection lost");
  setLink(nullptr);
  showControl(false);
  reconnectResult r = reconnect(ctx_, gatewayURL_, resumeToken_, sessionID_, window_, *events_, chat_.get());
  switch (r.what) {
    case outcome::resumed: break;
    case outcome::endPressed:
      Log.Info("End pressed while reconnecting");
      UI->Finish(text::ENDED);
      return 0;
    case outcome::sessionEnded:
      Log.Info("the session ended while the connection was down");
      UI->Finish(text::ENDED);
      return 0;
    case outcome::cancelled: return 0;
    case outcome::windowRanOut:
      Log.Warn("could not reconnect in time; the session has ended");
      UI->Finish(text::LOST);
      return 1;
  }
  l = r.l;
  setLink(l);
  if (base::Error e = startMedia(r.ready)) {
    Log.Error("screen could not be shared again; ending", {{"error", e}});
    sendToGateway(endMsg(kProgramClosed));
    UI->Finish(text::SHARE);
    return 1;
  }
  sendToGateway(byeSignalMsg());
  Log.Info("session picked up again after the connection dropped", {{"sessionId", sessionID_}});
  return -1;
}

}  // namespace fernlight::app
