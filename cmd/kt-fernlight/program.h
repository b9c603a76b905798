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
#include <thread>

#include "cmd/kt-fernlight/chat.h"
#include "cmd/kt-fernlight/elevation.h"
#include "cmd/kt-fernlight/gateway_link.h"
#include "cmd/kt-fernlight/join.h"
#include "cmd/kt-fernlight/media.h"
#include "cmd/kt-fernlight/messages.h"
#include "cmd/kt-fernlight/ui.h"
#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/brand/provider.h"
#include "internal/contract/json.h"

namespace fernlight::app {

// Texts shown to the person.
namespace text {
inline constexpr std::string_view CONNECTING = "Connecting to your IT support...";
inline constexpr std::string_view NOTE_EMPTY = "Type the 6 digit code your technician gave you.";
inline constexpr std::string_view NOTE_LOCKED =
    "Too many wrong codes have been typed from here. Please wait 15 minutes and try again.";
inline constexpr std::string_view NOTE_WRONG =
    "That code is not right, or it has run out. Check it with your technician, or ask them for a new one.";
inline constexpr std::string_view REACH =
    "Fernlight could not reach your IT support. Check this computer is online, then open Fernlight again.";
inline constexpr std::string_view VERIFY =
    "Update Fernlight and ask your technician to reconnect. Your support provider could not be verified for this "
    "session. Nothing was shared.";
inline constexpr std::string_view LOST =
    "The connection to your IT support was lost, so the session has ended. Ask your technician for a new code if "
    "you still need help.";
inline constexpr std::string_view WITHDRAWN =
    "Your technician withdrew the request. Nothing was shared. You can close this window.";
inline constexpr std::string_view REFUSE = "You chose Refuse. Nothing was shared. You can close this window.";
inline constexpr std::string_view SHARE = "Fernlight could not share this screen, so the session was not started.";
inline constexpr std::string_view ENDED =
    "The session has ended. Fernlight has closed its connection and left nothing running on this computer.";
inline constexpr std::string_view NOTICE =
    "Fernlight could not show its notice on this screen, so the session was not started.";
inline constexpr std::string_view NOADMIN = "Administrator rights were not given, so Fernlight carries on as it was.";
inline constexpr std::string_view ELEVATING = "Starting again as administrator. Windows may ask you to allow this.";
inline constexpr std::string_view INSTALLING = "Installing the Quenvo agent. Windows may ask you to allow this.";
inline constexpr std::string_view NOINSTALL = "Installing is not available in this session. Ask your technician.";
inline constexpr std::string_view INSTALL_FAILED =
    "The agent could not be installed. Your technician has been told and can try another way.";
inline constexpr std::string_view INSTALLED =
    "The Quenvo agent is installed. Your technician can now help you in future without a code.";
inline constexpr std::string_view DROPPED =
    "The connection to your IT support dropped. Reconnecting\u2026 Nothing is shared until it is back.";
inline constexpr std::string_view BACK = "Reconnected. Your technician can see your screen again.";
}  // namespace text

// An "ended" arrived while waiting for another message.
extern const base::Error errEnded;  // "session ended"
// The link's queue closed while waiting.
extern const base::Error errConnectionClosed;  // "connection closed"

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
  base::Duration window_{0};
  std::unique_ptr<base::Timer> replaceTimer_;
  bool installRequested_ = false;  // never cleared
  bool installPending_ = false;    // pressed, the gateway's answer not yet acted on
  bool elevatePending_ = false;
  std::thread installTask_;
  std::atomic<bool> installRunning_{false};
};

}  // namespace fernlight::app
