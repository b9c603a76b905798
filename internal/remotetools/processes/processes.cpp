#include "internal/remotetools/processes/processes.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "internal/base/text.h"

#include "internal/remotetools/files/rules.h"
#include "internal/remotetools/protocol/errors.h"

namespace fernlight::remotetools {
namespace {

using contract::Value;

constexpr std::string_view kStates[] = {"stopped",          "start_pending", "stop_pending", "running",
                                        "continue_pending", "pause_pending", "paused"};

}  // namespace

double RoundTenth(double v) { return std::round(v * 10) / 10; }

std::vector<Process> CPUShares(const std::vector<ProcSample>& before, const std::vector<ProcSample>& now,
                               std::int64_t elapsed100ns, std::uint32_t processors) {
  std::unordered_map<std::uint32_t, std::uint64_t> earlier;
  for (const ProcSample& s : before) earlier[s.P.PID] = s.CPU;
  std::vector<Process> out;
  out.reserve(now.size());
  for (const ProcSample& s : now) {
    Process p = s.P;
    p.CPUPercent = 0;
    auto it = earlier.find(p.PID);
    if (it != earlier.end() && s.CPU >= it->second && elapsed100ns > 0 && processors > 0) {
      const double share = 100.0 * double(s.CPU - it->second) / (double(elapsed100ns) * double(processors));
      p.CPUPercent = RoundTenth(std::min(share, 100.0));
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::string_view ServiceStateName(std::uint32_t state) {
  return state >= 1 && state <= 7 ? kStates[state - 1] : "unknown";
}

std::string_view StartTypeName(std::uint32_t startType, bool delayed) {
  switch (startType) {
    case 0: return "boot";
    case 1: return "system";
    case 2: return delayed ? "automatic_delayed" : "automatic";
    case 3: return "manual";
    case 4: return "disabled";
    default: return "unknown";
  }
}

Value ProcessJSON(const Process& p) {
  return Value::Object({{"pid", p.PID},
                        {"parentPid", p.ParentPID},
                        {"name", p.Name},
                        {"user", p.User},
                        {"path", p.Path},
                        {"memoryBytes", p.MemoryBytes ? Value(*p.MemoryBytes) : Value()},
                        {"cpuPercent", p.CPUPercent},
                        {"critical", p.Critical}});
}

Value ServiceJSON(const Service& s) {
  return Value::Object({{"name", s.Name},
                        {"displayName", s.DisplayName},
                        {"state", s.State},
                        {"startType", s.StartType},
                        {"account", s.Account},
                        {"pid", s.PID},
                        {"protected", s.Protected}});
}

namespace {
template <class T, class Key>
void sortBy(std::vector<T>& list, Key key) {
  std::vector<std::pair<std::string, T>> keyed;
  keyed.reserve(list.size());
  for (T& v : list) keyed.emplace_back(lowerText(key(v)), std::move(v));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  list.clear();
  for (auto& [k, v] : keyed) list.push_back(std::move(v));
}
}  // namespace

void SortProcesses(std::vector<Process>& list) {
  sortBy(list, [](const Process& p) -> const std::string& { return p.Name; });
}
void SortServices(std::vector<Service>& list) {
  sortBy(list, [](const Service& s) -> const std::string& { return s.DisplayName; });
}

base::Error checkService(std::string_view name) {
  if (base::Error err = checkText("name", name, 1, 256)) return err;
  if (name.find_first_of("\\/") != std::string_view::npos) return badf(base::Quote(name) + " is not a service name");
  return {};
}

base::Error checkProcessRequest(const Request& r) {
  const std::string_view op = r.Op;
  if (op == "service_control") {
    if (base::Error err = checkService(r.Name)) return err;
    if (r.Action != "start" && r.Action != "stop" && r.Action != "restart") {
      return badf("action must be start, stop or restart");
    }
    if (r.Action != "start" && !r.Confirm) {
      return badf("confirm must be true: stopping or restarting a service has to be confirmed");
    }
    if (r.Keys.Has("confirm") && !r.Confirm) return badf("confirm, when given, must be true");
    return {};
  }
  if (op == "kill" || op == "service_start_type") {
    if (!r.Confirm) return badf("confirm must be true: this changes the device");
    if (op == "kill") {
      if (base::Error err = inRange("pid", r.PID, 1, 4294967295)) return err;
      return checkText("name", r.Name, 1, 260);
    }
    if (base::Error err = checkService(r.Name)) return err;
    if (r.StartType != "automatic" && r.StartType != "automatic_delayed" && r.StartType != "manual" &&
        r.StartType != "disabled") {
      return badf("startType must be automatic, automatic_delayed, manual or disabled");
    }
  }
  return {};
}

base::Result<std::vector<Process>> ProcessControl::Processes() { return base::Fail(ErrUnsupported); }
base::Error ProcessControl::KillProcess(std::uint32_t, std::string_view, std::uint64_t) { return ErrUnsupported; }
base::Result<std::vector<Service>> ProcessControl::Services() { return base::Fail(ErrUnsupported); }
base::Error ProcessControl::ControlService(std::string_view, std::string_view, std::chrono::milliseconds) {
  return ErrUnsupported;
}
base::Error ProcessControl::SetStartType(std::string_view, std::string_view) { return ErrUnsupported; }

}  // namespace fernlight::remotetools
