// The session driver: one support session from the support code through the
// handshake, the person's consent, the connected phase and reconnections to its
// end, with the process exit code as its result. Every collaborator is injected,
// so the driver runs the same against the desktop window and the real gateway as
// against a scripted UI and the development server. Time comes from the clock of
// the context given to Run.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/kt-fernlight/chat/chat.h"
#include "cmd/kt-fernlight/elevation/elevation.h"
#include "cmd/kt-fernlight/gateway/gateway_link.h"
#include "cmd/kt-fernlight/gateway/join.h"
#include "cmd/kt-fernlight/gateway/messages.h"
#include "cmd/kt-fernlight/session/media.h"
#include "cmd/kt-fernlight/session/texts.h"
#include "cmd/kt-fernlight/session/ui.h"
#include "cmd/kt-fernlight/session/wait.h"
#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/thread.h"
#include "internal/brand/provider.h"
#include "internal/contract/json.h"

namespace fernlight::app {

// The person's presses, as they travel through the event queue.
enum class event : int { pressEnd = 0, pressElevate = 1, pressInstall = 2, pressChat = 3 };
inline constexpr std::size_t kEventQueue = 8;

// Offered by a UI that shows whether a technician controls the computer.
class controlShower {
 public:
  virtual ~controlShower() = default;
  virtual void Controlling(bool on) = 0;
};

using JoinFunc = std::function<base::Result<joinResult>(const base::Context&, std::string_view code)>;
using DialFunc = std::function<base::Result<std::shared_ptr<conn>>(const base::Context&, std::string_view url,
                                                                   std::string_view token)>;
using WhoAmIFunc = std::function<base::Result<Identity>()>;
using SendFunc = std::function<void(const contract::Value&)>;

// What a handshake gave: the ready message, or the text for the person and the error.
struct handshakeResult {
  serverMsg ready;
  std::string_view text;
  base::Error err;
};

class Program {
 public:
  Program() = default;
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  brand::ProviderContext provider;  // the verified branding; set by every handshake
  std::shared_ptr<app::UI> UI;
  MediaFactory Media;
  std::shared_ptr<app::Elevator> Elevator;    // may be empty
  std::shared_ptr<app::Installer> Installer;  // empty in the "store" build
  JoinFunc Join;
  DialFunc Dial;
  WhoAmIFunc WhoAmI;
  OpenChatFunc OpenChat;  // may be empty
  base::Logger Log;
  std::string Server;
  std::string Code;
  std::string ComputerName;
  std::string Version;
  std::optional<handover> Handover;
  base::Duration ReadyTimeout{0};                         // 30 s when zero
  base::Duration ReplaceTimeout{0};                       // 90 s when zero
  base::Duration ReconnectFor{0};                         // overrides the gateway's window when above zero
  std::function<base::Duration(int)> ReconnectDelay;      // reconnectDelay when empty
  std::function<bool(const base::Context&)> Permissions;  // may be empty

  // Runs the session on the calling thread; the exit code, 0 or 1. Called once.
  int Run(const base::Context& ctx);

  handshakeResult handshake(const base::Context& ctx, base::Chan<serverMsg>& msgs, std::string_view sessionID,
                            const SendFunc& send);
  contract::Value hello() const;
  void showControl(bool on);
  std::shared_ptr<link> currentLink() const;
  // Sends on the current link outside the link mutex; dropped when there is none.
  void sendToGateway(const contract::Value& msg);

  // The sender functions the media, the sound switch, the session-data handler
  // and the chat window are given; callable from any task.
  void sendSignal(std::string_view payload);
  void sendFeature(bool on, std::string_view by, std::string_view reason);
  void sendActivity(const Activity& a);
  void sendChat(std::string_view line);

 private:
  enum class outcome { resumed, endPressed, sessionEnded, windowRanOut, cancelled };
  struct reconnectResult {
    outcome what = outcome::cancelled;
    std::shared_ptr<link> l;
    serverMsg ready;
  };

  int session();
  int consent(const serverMsg& ready);
  int connected(const serverMsg& ready, bool resumedStart);
  int eventLoop();
  int linkLost(std::shared_ptr<link>& l);
  // Warn "connection to the gateway lost" with the error that ended l's reader.
  void logLinkLost(link& l);
  bool onMessage(const serverMsg& m, int& code);
  void onEvent(event e);
  void startInstall(std::string siteKey);
  base::Error startMedia(const serverMsg& ready);
  void closeMedia();
  void setLink(std::shared_ptr<link> l);
  void sendOn(const base::Context& ctx, const contract::Value& msg);
  reconnectResult reconnect(const base::Context& ctx, const std::string& gatewayURL, const std::string& token,
                            const std::string& sessionID, base::Duration window, base::Chan<event>& events,
                            programChat* chat);
  void endWhileAway(const base::Context& ctx, const std::string& gatewayURL, const std::string& token);
  void closeDown();

  base::Context ctx_;  // the session context
  base::CancelFunc cancel_;
  base::Context sendCtx_;  // the context of every write; ends at the close-down
  base::CancelFunc sendCancel_;
  base::Duration readyTimeout_{0};
  base::Duration replaceTimeout_{0};

  mutable std::mutex linkMu_;  // guards link_ only; no send under it
  std::shared_ptr<link> link_;

  // Driver thread only.
  std::string sessionID_, gatewayURL_, token_, technician_, scriptURL_;
  bool joinAllowInstall_ = false;
  bool installAllowed_ = false;
  bool consented_ = false;  // the person allowed this session in this run
  std::shared_ptr<app::Media> media_;
  std::unique_ptr<programChat> chat_;
  std::shared_ptr<base::Chan<event>> events_;
  std::string resumeToken_;
  std::string leaseHolder_, leaseUntil_;  // the last "control" message's
  base::Duration window_{0};
  std::unique_ptr<base::Timer> replaceTimer_;
  bool installRequested_ = false;  // never cleared
  bool installPending_ = false;    // pressed, the gateway's answer not yet acted on
  bool elevatePending_ = false;
  base::Thread installTask_;
  std::atomic<bool> installRunning_{false};
};

}  // namespace fernlight::app
