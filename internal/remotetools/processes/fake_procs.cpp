#include "internal/remotetools/processes/fake_procs.h"

#include "internal/remotetools/protocol/errors.h"
#include "internal/remotetools/files/rules.h"

namespace fernlight::remotetools {

void FakeProcs::SetProcesses(std::vector<Process> list) {
  std::lock_guard lock(mu_);
  processes_ = std::move(list);
}
void FakeProcs::SetServices(std::vector<Service> list) {
  std::lock_guard lock(mu_);
  services_ = std::move(list);
}
void FakeProcs::FailProcesses(base::Error err) {
  std::lock_guard lock(mu_);
  failProcesses_ = std::move(err);
}
void FakeProcs::FailServices(base::Error err) {
  std::lock_guard lock(mu_);
  failServices_ = std::move(err);
}
void FakeProcs::FailControl(base::Error err) {
  std::lock_guard lock(mu_);
  failControl_ = std::move(err);
}
std::vector<FakeProcs::killCall> FakeProcs::Kills() const {
  std::lock_guard lock(mu_);
  return kills_;
}
std::vector<FakeProcs::controlCall> FakeProcs::Controls() const {
  std::lock_guard lock(mu_);
  return controls_;
}
std::vector<std::pair<std::string, std::string>> FakeProcs::StartTypes() const {
  std::lock_guard lock(mu_);
  return startTypes_;
}

base::Result<std::vector<Process>> FakeProcs::Processes() {
  std::lock_guard lock(mu_);
  if (failProcesses_) return base::Fail(failProcesses_);
  return processes_;
}

base::Error FakeProcs::KillProcess(std::uint32_t pid, std::string_view name, std::uint64_t startTime) {
  std::lock_guard lock(mu_);
  kills_.push_back({pid, std::string(name), startTime});
  for (auto it = processes_.begin(); it != processes_.end(); ++it) {
    if (it->PID != pid) continue;
    if (lowerText(it->Name) != lowerText(name) || it->StartTime != startTime) break;
    processes_.erase(it);
    return {};
  }
  return NewCodedError("process_changed", "That process ID no longer names the process listed.");
}

base::Result<std::vector<Service>> FakeProcs::Services() {
  std::lock_guard lock(mu_);
  if (failServices_) return base::Fail(failServices_);
  return services_;
}

base::Error FakeProcs::ControlService(std::string_view name, std::string_view action, std::chrono::milliseconds limit) {
  std::lock_guard lock(mu_);
  controls_.push_back({std::string(name), std::string(action), limit});
  return failControl_;
}

base::Error FakeProcs::SetStartType(std::string_view name, std::string_view startType) {
  std::lock_guard lock(mu_);
  startTypes_.emplace_back(name, startType);
  return failControl_;
}

}  // namespace fernlight::remotetools
