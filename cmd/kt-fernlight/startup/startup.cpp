#include "cmd/kt-fernlight/startup/startup.h"

#include "cmd/kt-fernlight/net/https_client.h"
#include "cmd/kt-fernlight/gateway/join.h"
#include "cmd/kt-fernlight/session/program.h"
#include "cmd/kt-fernlight/supportcode/support_code.h"
#include "cmd/kt-fernlight/net/tls_trust.h"
#include "internal/base/flags.h"
#include "internal/base/text.h"
#include "internal/version/version.h"

namespace fernlight::app {

const std::string_view defaultServer = FERNLIGHT_DEFAULT_SERVER;
const std::string_view distribution = FERNLIGHT_DISTRIBUTION;

std::shared_ptr<httpClient> StartupPlatform::JoinClient(const TLSConfig& tls) {
  return std::make_shared<httpsClient>(tls);
}

base::Result<Flags> parseFlags(std::span<const std::string> args, std::ostream& err) {
  base::FlagSet set("kt-fernlight", err);
  const std::string serverUsage = std::string("the support server (such as ") + std::string(defaultServer) + ")";
  auto* server = set.Text("server", std::string(defaultServer), serverUsage);
  auto* code = set.Text("code", "", "the support code, when it is not in the file name");
  auto* handover = set.Text("handover", "", "internal: the session handed over to the copy started as administrator");
  auto* gatewayCA = set.Text("gateway-ca", "", "lab only: a PEM file of an extra certificate authority to trust");
  auto* log = set.Text("log", "", "write a log to this file (lab and diagnosis; off by default)");
  auto* version = set.Switch("version", false, "print the version and exit");
  if (base::Error e = set.Parse(args)) return base::Fail(e);
  return Flags{*server, *code, *handover, *gatewayCA, *log, *version};
}

std::vector<std::string> extraArgs(const Flags& flags) {
  std::vector<std::string> out;
  if (!flags.gatewayCA.empty()) out.insert(out.end(), {"-gateway-ca", flags.gatewayCA});
  if (!flags.log.empty()) out.insert(out.end(), {"-log", flags.log});
  return out;
}

namespace {

void closeLog(const std::shared_ptr<base::LogFile>& f) {
  if (f) base::Ignore(f->Close(), "the log is where it would be told");
}

}  // namespace

std::string computerName(std::string_view host) {
  std::string_view name = base::TrimSpace(host);
  if (name.empty() || name.size() > 64) return {};
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return {};
  }
  return std::string(name);
}

int run(std::span<const std::string> args, StartupPlatform& platform) {
  if (!args.empty() && args[0] == "-chat-window") return platform.RunChatWindow(args.subspan(1));

  base::Result<Flags> parsed = parseFlags(args, platform.Err());
  if (!parsed) return 2;
  const Flags& flags = *parsed;
  if (flags.version) {
    platform.Out() << version::Version << "\n" << std::flush;
    return 0;
  }

  std::shared_ptr<base::LogFile> logFile;
  base::Logger log;
  if (!flags.log.empty()) {
    if (auto f = platform.OpenLog(flags.log)) {
      logFile = *f;
      log = base::Logger::Text(logFile);
    }
  }
  log.Info("Fernlight starting", {{"version", version::Version}, {"server", flags.server}});
  platform.Init();

  base::Result<TLSConfig> tls = trust(flags.gatewayCA);
  if (!tls) {
    log.Error("extra certificate authority not usable", {{"error", tls.error()}});
    closeLog(logFile);
    return 2;
  }

  std::string server = flags.server;
  std::optional<handover> handed;
  if (!flags.handover.empty()) {
    base::Result<handover> h = readHandover(flags.handover);
    if (!h) {
      log.Error("handover could not be read", {{"error", h.error()}});
      closeLog(logFile);
      return 2;
    }
    handed = *h;
    if (!handed->Server.empty()) server = handed->Server;
  }

  base::Result<std::shared_ptr<UI>> ui = platform.NewUI(log);
  if (!ui) {
    platform.Err() << "Quenvo Fernlight: " << ui.error().Text() << "\n" << std::flush;
    log.Error("no user interface", {{"error", ui.error()}});
    closeLog(logFile);
    return 1;
  }

  const std::string ownPath = platform.OwnPath();
  std::string code = flags.code;
  if (code.empty() && !handed) code = codeFromPath(ownPath);
  const std::string host = platform.HostName();
  std::shared_ptr<httpClient> client = platform.JoinClient(*tls);
  const TLSConfig tlsConfig = *tls;

  base::Context ctx = platform.WatchInterrupt(base::Context::Background(platform.Clock()));
  int exitCode = 1;
  {
    Program p;
    p.UI = *ui;
    p.Media = platform.Media(log);
    p.Elevator = platform.NewElevator(log, ownPath, extraArgs(flags));
    if (distribution != "store") p.Installer = platform.NewInstaller(log);
    p.Join = [client, server, host](const base::Context& ctx, std::string_view c) {
      return joinSession(ctx, *client, server, c, computerName(host), version::Version);
    };
    p.Dial = [tlsConfig](const base::Context& ctx, std::string_view url, std::string_view token) {
      return dialGateway(ctx, url, token, tlsConfig);
    };
    p.WhoAmI = [&platform] { return platform.WhoAmI(); };
    p.OpenChat = platform.OpenChat(log, ownPath);
    p.Log = log;
    p.Server = server;
    p.Code = code;
    p.ComputerName = computerName(host);
    p.Version = std::string(version::Version);
    p.Handover = handed;

    exitCode = p.Run(ctx);
  }
  platform.RemoveChatData(std::chrono::seconds(5));
  log.Info("Fernlight finished", {{"exitCode", exitCode}});
  platform.StopInterrupt();
  closeLog(logFile);
  return exitCode;
}

}  // namespace fernlight::app
