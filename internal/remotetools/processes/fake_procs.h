// Processes and services for tests: lists the tests fill, faults to inject,
// and a record of what was asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/remotetools/processes/processes.h"

namespace fernlight::remotetools {

class FakeProcs final : public ProcessControl {
 public:
  void SetProcesses(std::vector<Process> list);
  void SetServices(std::vector<Service> list);

  // Faults: every call of the kind fails with it.
  void FailProcesses(base::Error err);
  void FailServices(base::Error err);
  void FailControl(base::Error err);

  struct controlCall {
    std::string name, action;
    std::chrono::milliseconds limit;
  };
  struct killCall {
    std::uint32_t pid;
    std::string name;
    std::uint64_t startTime;
  };
  std::vector<killCall> Kills() const;
  std::vector<controlCall> Controls() const;
  std::vector<std::pair<std::string, std::string>> StartTypes() const;

  base::Result<std::vector<Process>> Processes() override;
  // Ends a listed process that matches (name in any letter case, start time);
  // else "process_changed".
  base::Error KillProcess(std::uint32_t pid, std::string_view name, std::uint64_t startTime) override;
  base::Result<std::vector<Service>> Services() override;
  base::Error ControlService(std::string_view name, std::string_view action, std::chrono::milliseconds limit) override;
  base::Error SetStartType(std::string_view name, std::string_view startType) override;

 private:
  mutable std::mutex mu_;
  std::vector<Process> processes_;
  std::vector<Service> services_;
  base::Error failProcesses_, failServices_, failControl_;
  std::vector<killCall> kills_;
  std::vector<controlCall> controls_;
  std::vector<std::pair<std::string, std::string>> startTypes_;
};

}  // namespace fernlight::remotetools
