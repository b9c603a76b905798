// The program's start-up: chat child dispatch, flags, logging and the support code,
// written against a small platform interface so the rules are tested natively.
#pragma once

#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "cmd/kt-fernlight/chat/chat.h"
#include "cmd/kt-fernlight/elevation/elevation.h"
#include "cmd/kt-fernlight/net/https_client.h"
#include "cmd/kt-fernlight/session/media.h"
#include "cmd/kt-fernlight/net/tls_trust.h"
#include "cmd/kt-fernlight/session/ui.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace fernlight::app {

// Build settings written into the program when it is built.
extern const std::string_view defaultServer;
extern const std::string_view distribution;

// What start-up needs from the operating system.
class StartupPlatform {
 public:
  virtual ~StartupPlatform() = default;
  virtual std::ostream& Out() = 0;
  virtual std::ostream& Err() = 0;
  // The chat child, given every argument after "-chat-window"; its exit code.
  virtual int RunChatWindow(std::span<const std::string> args) = 0;
  virtual base::Result<std::shared_ptr<base::LogFile>> OpenLog(const std::string& path) = 0;
  // Per-monitor DPI awareness where the system offers it.
  virtual void Init() = 0;
  // The program's own executable path; empty when the platform cannot tell.
  virtual std::string OwnPath() = 0;
  // The computer's host name; empty when it cannot be read.
  virtual std::string HostName() = 0;

  // The desktop window; an error when none can be shown.
  virtual base::Result<std::shared_ptr<UI>> NewUI(const base::Logger& log) = 0;
  // Starts the screen media of a session.
  virtual MediaFactory Media(const base::Logger& log) = 0;
  // Starts the administrator copy of ownPath with -handover and extra.
  virtual std::shared_ptr<Elevator> NewElevator(const base::Logger& log, const std::string& ownPath,
                                                std::vector<std::string> extra) = 0;
  virtual std::shared_ptr<Installer> NewInstaller(const base::Logger& log) = 0;
  virtual base::Result<Identity> WhoAmI() = 0;
  // Opens the chat window; empty while this build has no chat window.
  virtual OpenChatFunc OpenChat(const base::Logger&, const std::string& /*ownPath*/) { return {}; }
  // Removes what chat windows left in the temporary folder, within budget.
  virtual void RemoveChatData(base::Duration /*budget*/) {}
  // A context that a console interrupt cancels, until StopInterrupt.
  virtual base::Context WatchInterrupt(const base::Context& parent) = 0;
  virtual void StopInterrupt() = 0;
  // The HTTPS client of the join: one that takes its proxy from the environment
  // and limits each request to 30 s.
  virtual std::shared_ptr<httpClient> JoinClient(const TLSConfig& tls);
  // The clock of the session's waits and time-outs.
  virtual std::shared_ptr<base::Clock> Clock() { return base::RealClock(); }
};

// The command-line flags after parsing.
struct Flags {
  std::string server;
  std::string code;
  std::string handover;
  std::string gatewayCA;
  std::string log;
  bool version = false;
};

// Parses args (without the program path) with the "kt-fernlight" flag set; messages
// and the usage listing go to err.
base::Result<Flags> parseFlags(std::span<const std::string> args, std::ostream& err);

// The arguments an elevated copy is given: -gateway-ca and -log when they were set.
std::vector<std::string> extraArgs(const Flags& flags);

// host when it is acceptable as a computer name, else empty.
std::string computerName(std::string_view host);

// The whole process: args are the arguments after the program path; the result is
// the exit code.
int run(std::span<const std::string> args, StartupPlatform& platform);

}  // namespace fernlight::app
