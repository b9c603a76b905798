#include "internal/remotetools/processes/process_area.h"

#include "internal/remotetools/files/rules.h"
#include "internal/remotetools/protocol/errors.h"

namespace fernlight::remotetools {
namespace {

using contract::Value;
using namespace std::chrono_literals;

Value failOf(std::int64_t id, const base::Error& err) { return FailReply(id, codeOf(err), err.Text()); }

// What a host without processes and services answers.
ProcessControl& unsupported() {
  static ProcessControl none;
  return none;
}

}  // namespace

ProcessArea::ProcessArea(SessionState& s)
    : host_(s.host()), procs_(s.host().Processes ? s.host().Processes.get() : &unsupported()) {}

std::unique_ptr<Area> NewProcessArea(SessionState& s) { return std::make_unique<ProcessArea>(s); }

std::optional<Lane> ProcessArea::LaneOf(std::string_view op) const {
  if (op == "processes" || op == "kill" || op == "services" || op == "service_control" || op == "service_start_type") {
    return Lane::slow;
  }
  return std::nullopt;
}

std::optional<contract::Value> ProcessArea::Handle(const Request& r, bool, std::uint64_t) {
  const std::string_view op = r.Op;
  if (op == "processes") return processes(r);
  if (op == "kill") return kill(r);
  if (op == "services") return services(r);
  if (op == "service_control") return serviceControl(r);
  return serviceStartType(r);
}

ProcessArea::reply ProcessArea::processes(const Request& r) {
  auto list = procs_->Processes();
  if (!list) return failOf(r.ID, list.error());
  for (Process& p : *list) p.Critical = CriticalProcess(host_.Rules, p.PID, p.Name).first;
  SortProcesses(*list);
  Value out = Value::Array();
  for (const Process& p : *list) out.Append(ProcessJSON(p));
  return OkReply(r.ID, Value::Object({{"processes", std::move(out)}}));
}

ProcessArea::reply ProcessArea::kill(const Request& r) {
  auto list = procs_->Processes();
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
  if (auto [critical, reason] = CriticalProcess(host_.Rules, found->PID, found->Name); critical) {
    return FailReply(r.ID, "critical_process", reason);
  }
  // The host ends it only while the id still names the process listed.
  if (base::Error err = procs_->KillProcess(found->PID, found->Name, found->StartTime)) {
    return failOf(r.ID, err);
  }
  return OkReply(r.ID, Value::Object({{"pid", found->PID}, {"name", found->Name}}));
}

ProcessArea::reply ProcessArea::services(const Request& r) {
  auto list = procs_->Services();
  if (!list) return failOf(r.ID, list.error());
  for (Service& s : *list) s.Protected = ProtectedService(s.Name).first;
  SortServices(*list);
  Value out = Value::Array();
  for (const Service& s : *list) out.Append(ServiceJSON(s));
  return OkReply(r.ID, Value::Object({{"services", std::move(out)}}));
}

ProcessArea::reply ProcessArea::serviceControl(const Request& r) {
  if (r.Action != "start") {
    if (auto [prot, reason] = ProtectedService(r.Name); prot) return FailReply(r.ID, "protected_service", reason);
  }
  if (base::Error err = procs_->ControlService(r.Name, r.Action, 60s)) return failOf(r.ID, err);
  return OkReply(r.ID, Value::Object({{"name", r.Name}, {"action", r.Action}}));
}

ProcessArea::reply ProcessArea::serviceStartType(const Request& r) {
  if (auto [prot, reason] = ProtectedService(r.Name); prot) return FailReply(r.ID, "protected_service", reason);
  if (base::Error err = procs_->SetStartType(r.Name, r.StartType)) return failOf(r.ID, err);
  return OkReply(r.ID, Value::Object({{"name", r.Name}, {"startType", r.StartType}}));
}

}  // namespace fernlight::remotetools
