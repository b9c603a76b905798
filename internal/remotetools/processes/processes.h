// Processes and services as the remote tools list them, and the portable steps
// of the listings: CPU shares from two samples, the JSON records, the sorts
// and the names of service states and start types.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/contract/json.h"
#include "internal/remotetools/files/rules.h"
#include "internal/remotetools/protocol/request.h"

namespace fernlight::remotetools {

struct Process {
  std::uint32_t PID = 0;
  std::uint32_t ParentPID = 0;
  std::string Name;  // "System Idle Process" for id 0
  std::string User;  // DOMAIN\account, account, a SID string, or empty
  std::string Path;
  // The working set in bytes; none when the system would not say (sent as
  // null, so it never reads as a measured 0).
  std::optional<std::uint64_t> MemoryBytes;
  double CPUPercent = 0;
  bool Critical = false;
  // When the process started, in 100 ns units since 1601 (0: not known). Not
  // sent: it tells a process from a later one that got the same id.
  std::uint64_t StartTime = 0;
};

// One process in one snapshot, with its kernel plus user time in 100 ns units.
struct ProcSample {
  Process P;
  std::uint64_t CPU = 0;
};

// The processes of now with their CPU share of the whole computer over the
// elapsed time (in 100 ns units) between the two snapshots; 0 for a process
// not in before, or whose time went down.
std::vector<Process> CPUShares(const std::vector<ProcSample>& before, const std::vector<ProcSample>& now,
                               std::int64_t elapsed100ns, std::uint32_t processors);
// To one decimal, halves away from zero.
double RoundTenth(double v);

struct Service {
  std::string Name;
  std::string DisplayName;  // the name when the service has none
  std::string State = "unknown";
  std::string StartType = "unknown";
  std::string Account;
  std::uint32_t PID = 0;
  bool Protected = false;
};

// "stopped" ... "paused" for the system's state numbers 1 to 7, else "unknown".
std::string_view ServiceStateName(std::uint32_t state);
// The start type's name; delayed matters for 2 only.
std::string_view StartTypeName(std::uint32_t startType, bool delayed);

contract::Value ProcessJSON(const Process& p);
contract::Value ServiceJSON(const Service& s);
// By lower-cased name and display name, byte by byte.
void SortProcesses(std::vector<Process>& list);
void SortServices(std::vector<Service>& list);

// Whether the process may not be ended under the host's rules, and why
// (process_rules.cpp).
std::pair<bool, std::string> CriticalProcess(const Rules& rules, std::uint32_t pid, std::string_view name);
// Whether the service may not be stopped or changed, and why.
std::pair<bool, std::string> ProtectedService(std::string_view name);

// A service name as requests carry it.
base::Error checkService(std::string_view name);
// The members of a process or service request beyond those every request has
// (the area's check); nothing for the requests of other areas.
base::Error checkProcessRequest(const Request& r);

// What lists and ends the processes and lists and controls the services of a
// host; without them each answers ErrUnsupported.
class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  virtual base::Result<std::vector<Process>> Processes();
  // Ends the process with that id only when it is still the one listed: the
  // same name in any letter case and the same start time.
  virtual base::Error KillProcess(std::uint32_t pid, std::string_view name, std::uint64_t startTime);
  virtual base::Result<std::vector<Service>> Services();
  // action is start, stop or restart; returns once the service got there.
  virtual base::Error ControlService(std::string_view name, std::string_view action, std::chrono::milliseconds limit);
  virtual base::Error SetStartType(std::string_view name, std::string_view startType);
};

// The Windows processes and services (processes_windows.cpp, services_windows.cpp).
std::shared_ptr<ProcessControl> NewWindowsProcessControl();

}  // namespace fernlight::remotetools
