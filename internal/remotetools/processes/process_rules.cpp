// The processes that may not be ended and the services that may not be
// stopped or changed, and why.
#include <algorithm>

#include "internal/base/text.h"
#include "internal/remotetools/files/rules.h"
#include "internal/remotetools/processes/processes.h"

namespace fernlight::remotetools {
namespace {

constexpr std::string_view kCriticalProcesses[] = {"system idle process", "system",        "idle",         "registry",
                                                   "memory compression",  "secure system", "smss.exe",     "csrss.exe",
                                                   "wininit.exe",         "winlogon.exe",  "services.exe", "lsass.exe",
                                                   "lsaiso.exe"};
constexpr std::string_view kMacCriticalProcesses[] = {"kernel_task", "launchd", "windowserver", "loginwindow"};
constexpr std::string_view kOwnProcesses[] = {"kt-agent.exe", "kt-executor.exe", "kt-session.exe", "kt-chat.exe",
                                              "kt-agent",     "kt-executor",     "kt-session",     "kt-chat"};
// The agent's own launchd jobs (a reverse-domain prefix of 26 characters).
constexpr std::string_view kAgentJobPrefix = "com.quenvo.tovrane.agent.j";
static_assert(kAgentJobPrefix.size() == 26);

struct protectedService {
  std::string_view name;
  std::string_view reason;
};
const protectedService kProtectedServices[] = {
    {"tovraneagent", "This is the agent's own service."},
    {"tovraneexecutor", "This is the agent's own service."},
    {"windefend", "This is Microsoft Defender. Security controls cannot be stopped from remote tools."},
    {"wdnissvc", "This is Microsoft Defender. Security controls cannot be stopped from remote tools."},
    {"sense", "This is Microsoft Defender for Endpoint. Security controls cannot be stopped from remote tools."},
    {"securityhealthservice", "This is Windows Security. Security controls cannot be stopped from remote tools."},
    {"wscsvc", "This is the Security Center. Security controls cannot be stopped from remote tools."},
    {"mpssvc", "This is Windows Firewall. Security controls cannot be stopped from remote tools."},
    {"eventlog", "This is the Windows Event Log. Stopping it would stop the audit trail."},
    {"rpcss", "Windows cannot run without this service."},
    {"rpceptmapper", "Windows cannot run without this service."},
    {"dcomlaunch", "Windows cannot run without this service."},
    {"lsm", "Windows cannot run without this service."},
    {"samss", "Windows cannot run without this service."},
    {"brokerinfrastructure", "Windows cannot run without this service."},
    {"power", "Windows cannot run without this service."},
    {"plugplay", "Windows cannot run without this service."},
};

template <class R>
bool contains(const R& range, std::string_view v) {
  return std::find(std::begin(range), std::end(range), v) != std::end(range);
}

}  // namespace

std::pair<bool, std::string> CriticalProcess(const Rules& rules, std::uint32_t pid, std::string_view name) {
  const std::string n = lowerText(base::TrimSpace(name));
  if (rules.Windows && (pid == 0 || pid == 4)) return {true, "This is part of Windows itself and cannot be ended."};
  if (!rules.Windows && (pid == 0 || pid == 1)) return {true, "This is part of macOS itself and cannot be ended."};
  if (rules.OwnPID != 0 && rules.OwnPID == pid) return {true, "This is the remote tools executor itself."};
  if (contains(kCriticalProcesses, n)) {
    return {true, "Windows needs this process. Ending it would stop or restart the computer."};
  }
  if (contains(kMacCriticalProcesses, n)) {
    return {true, "macOS needs this process. Ending it would stop the computer or sign the user out."};
  }
  if (contains(kOwnProcesses, n)) {
    return {true, "This is part of the agent. Ending it would take the device out of management."};
  }
  return {false, ""};
}

std::pair<bool, std::string> ProtectedService(std::string_view name) {
  const std::string n = lowerText(name);
  if (n.starts_with("com.apple.")) {
    return {true,
            "This is part of macOS. Apple's own jobs can be started but not stopped or changed from remote tools."};
  }
  if (n.starts_with(kAgentJobPrefix)) return {true, "This is the agent's own launchd job."};
  for (const auto& s : kProtectedServices) {
    if (s.name == n) return {true, std::string(s.reason)};
  }
  return {false, ""};
}

}  // namespace fernlight::remotetools
