// Processes and services as the remote tools list them, and the portable steps
// of the listings: CPU shares from two samples, the JSON records, the sorts
// and the names of service states and start types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/contract/json.h"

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

}  // namespace fernlight::remotetools
