// Processes, services and event logs of the in-memory platform: lists the
// tests fill, faults to inject, and a record of what was asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/remotetools/eventlog.h"
#include "internal/remotetools/processes.h"

namespace fernlight::remotetools {

class FakeProcs {
 public:
  void SetProcesses(std::vector<Process> list);
  void SetServices(std::vector<Service> list);
  // The events of a log, newest first.
  void SetEvents(std::string log, std::vector<EventRecord> events);

  // Faults: every call of the kind fails with it.
  void FailProcesses(base::Error err);
  void FailServices(base::Error err);
  void FailControl(base::Error err);
  void FailEvents(base::Error err);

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
  std::vector<EventQuery> Queries() const;

  base::Result<std::vector<Process>> Processes();
  // Ends a listed process that matches (name in any letter case, start time);
  // else "process_changed".
  base::Error KillProcess(std::uint32_t pid, std::string_view name, std::uint64_t startTime);
  base::Result<std::vector<Service>> Services();
  base::Error ControlService(std::string_view name, std::string_view action, std::chrono::milliseconds limit);
  base::Error SetStartType(std::string_view name, std::string_view startType);
  // The page at Skip of the log's events; filters nothing.
  base::Result<EventPage> QueryEvents(const EventQuery& q);

 private:
  mutable std::mutex mu_;
  std::vector<Process> processes_;
  std::vector<Service> services_;
  std::map<std::string, std::vector<EventRecord>> events_;
  base::Error failProcesses_, failServices_, failControl_, failEvents_;
  std::vector<killCall> kills_;
  std::vector<controlCall> controls_;
  std::vector<std::pair<std::string, std::string>> startTypes_;
  std::vector<EventQuery> queries_;
};

}  // namespace fernlight::remotetools
