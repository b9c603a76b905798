#include "internal/remotetools/processes.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "internal/remotetools/errors.h"
#include "internal/remotetools/rules.h"
#include "internal/remotetools/session.h"

namespace fernlight::remotetools {
namespace {

using contract::Value;
using namespace std::chrono_literals;

Value failOf(std::int64_t id, const base::Error& err) { return FailReply(id, codeOf(err), err.Text()); }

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

base::Result<std::vector<Process>> Platform::Processes() { return base::Fail(ErrUnsupported); }
base::Error Platform::KillProcess(std::uint32_t, std::string_view, std::uint64_t) { return ErrUnsupported; }
base::Result<std::vector<Service>> Platform::Services() { return base::Fail(ErrUnsupported); }
base::Error Platform::ControlService(std::string_view, std::string_view, std::chrono::milliseconds) {
  return ErrUnsupported;
}
base::Error Platform::SetStartType(std::string_view, std::string_view) { return ErrUnsupported; }

Session::reply Session::processes(const Request& r) {
  auto list = host_.Platform->Processes();
  if (!list) return failOf(r.ID, list.error());
  for (Process& p : *list) p.Critical = host_.Rules.CriticalProcess(p.PID, p.Name).first;
  SortProcesses(*list);
  Value out = Value::Array();
  for (const Process& p : *list) out.Append(ProcessJSON(p));
  return OkReply(r.ID, Value::Object({{"processes", std::move(out)}}));
}

Session::reply Session::kill(const Request& r) {
  auto list = host_.Platform->Processes();
  if (!list) return failOf(r.ID, list.error());
  const Process* found = nullptr;
  for (const Process& p : *list) {
    if (p.PID == r.PID) found = &p;
  }
  if (!found) return FailReply(r.ID, "not_found", "No process with that ID is running now.");
  if (lowerText(found->Name) != lowerText(r.Name)) {
    return FailReply(
        r.ID, "process_changed",
        "That process ID now belongs to " + found->Name + ", not " + r.Name + ". Refresh the list and try again.");
  }
  if (auto [critical, reason] = host_.Rules.CriticalProcess(found->PID, found->Name); critical) {
    return FailReply(r.ID, "critical_process", reason);
  }
  // The platform ends it only while the id still names the process listed.
  if (base::Error err = host_.Platform->KillProcess(found->PID, found->Name, found->StartTime)) {
    return failOf(r.ID, err);
  }
  return OkReply(r.ID, Value::Object({{"pid", found->PID}, {"name", found->Name}}));
}

Session::reply Session::services(const Request& r) {
  auto list = host_.Platform->Services();
  if (!list) return failOf(r.ID, list.error());
  for (Service& s : *list) s.Protected = ProtectedService(s.Name).first;
  SortServices(*list);
  Value out = Value::Array();
  for (const Service& s : *list) out.Append(ServiceJSON(s));
  return OkReply(r.ID, Value::Object({{"services", std::move(out)}}));
}

Session::reply Session::serviceControl(const Request& r) {
  if (r.Action != "start") {
    if (auto [prot, reason] = ProtectedService(r.Name); prot) return FailReply(r.ID, "protected_service", reason);
  }
  if (base::Error err = host_.Platform->ControlService(r.Name, r.Action, 60s)) return failOf(r.ID, err);
  return OkReply(r.ID, Value::Object({{"name", r.Name}, {"action", r.Action}}));
}

Session::reply Session::serviceStartType(const Request& r) {
  if (auto [prot, reason] = ProtectedService(r.Name); prot) return FailReply(r.ID, "protected_service", reason);
  if (base::Error err = host_.Platform->SetStartType(r.Name, r.StartType)) return failOf(r.ID, err);
  return OkReply(r.ID, Value::Object({{"name", r.Name}, {"startType", r.StartType}}));
}

}  // namespace fernlight::remotetools
