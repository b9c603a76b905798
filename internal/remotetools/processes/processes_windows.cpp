// Processes through a Toolhelp snapshot, each opened with the limited query
// right alone; ending one goes through a single handle that is checked first.
#include <windows.h>
// clang-format off
#include <psapi.h>
#include <tlhelp32.h>
// clang-format on

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/system_message_windows.h"
#include "internal/remotetools/protocol/errors.h"
#include "internal/remotetools/processes/procs_windows.h"
#include "internal/remotetools/files/rules.h"
#include "internal/win/account_windows.h"
#include "internal/win/owned_windows.h"
#include "internal/win/text_windows.h"

namespace fernlight::remotetools {
namespace {

using namespace std::chrono_literals;

static_assert(sizeof(PROCESS_MEMORY_COUNTERS) == 72);

base::Error sysErr(std::string_view op, DWORD code = GetLastError()) {
  return NewSysError(std::string(op), "", base::SystemMessage(code), code);
}

std::uint64_t ticks(FILETIME ft) { return (std::uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

// The logical processors the computer had when the program started.
const std::uint32_t kProcessors = [] {
  const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n > 0 ? std::uint32_t(n) : 1u;
}();

using userCache = std::map<std::string, std::string>;  // account by SID text

std::string userOf(HANDLE process, userCache& cache) {
  win::Handle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, token.Put())) return {};
  std::vector<unsigned char> sid = win::TokenUserSid(token.Get());
  if (sid.empty()) return {};
  const std::string key = win::SidText(sid.data());
  if (key.empty()) return {};
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  std::string user = win::AccountName(sid.data());
  if (user.empty()) user = key;
  cache[key] = user;
  return user;
}

base::Result<std::vector<ProcSample>> snapshot(userCache& cache) {
  win::Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return base::Fail(sysErr("list the processes"));
  std::vector<ProcSample> out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  std::vector<wchar_t> path(32768);
  for (BOOL more = Process32FirstW(snap.Get(), &e); more; more = Process32NextW(snap.Get(), &e)) {
    ProcSample s;
    s.P.PID = e.th32ProcessID;
    s.P.ParentPID = e.th32ParentProcessID;
    s.P.Name = e.th32ProcessID == 0 ? "System Idle Process" : win::ToUTF8(e.szExeFile);
    // The memory counters need the right to read the process's memory too;
    // where that is refused the rest is still read, and the memory stays unknown.
    win::Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, e.th32ProcessID));
    const bool memory = bool(h);
    if (!h) h = win::Handle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID));
    if (h) {
      DWORD n = DWORD(path.size());
      if (QueryFullProcessImageNameW(h.Get(), 0, path.data(), &n))
        s.P.Path = win::ToUTF8(std::wstring_view(path.data(), n));
      FILETIME created, exited, kernel, user;
      if (GetProcessTimes(h.Get(), &created, &exited, &kernel, &user)) {
        s.CPU = ticks(kernel) + ticks(user);
        s.P.StartTime = ticks(created);
      }
      PROCESS_MEMORY_COUNTERS mem{};
      mem.cb = sizeof mem;
      if (memory && GetProcessMemoryInfo(h.Get(), &mem, sizeof mem)) s.P.MemoryBytes = mem.WorkingSetSize;
      s.P.User = userOf(h.Get(), cache);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The file name at the end of a full image path.
std::string imageName(std::wstring_view path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  return win::ToUTF8(slash == std::wstring_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

base::Result<std::vector<Process>> WinProcesses() {
  userCache cache;
  auto before = snapshot(cache);
  if (!before) return base::Fail(before.error());
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(500ms);
  auto now = snapshot(cache);
  if (!now) return base::Fail(now.error());
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  return CPUShares(*before, *now, elapsed.count() / 100, kProcessors);
}

base::Error WinKillProcess(std::uint32_t pid, std::string_view name, std::uint64_t startTime) {
  // One handle for the check and the end, so that the id cannot come to name
  // another process in between.
  win::Handle h(OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h) return sysErr("open the process");
  std::vector<wchar_t> path(32768);
  DWORD n = DWORD(path.size());
  if (!QueryFullProcessImageNameW(h.Get(), 0, path.data(), &n)) return sysErr("read the process's name");
  const std::string now = imageName(std::wstring_view(path.data(), n));
  if (lowerText(now) != lowerText(name)) {
    return NewCodedError("process_changed", "That process ID now belongs to " + now + ", not " + std::string(name) +
                                                ". Refresh the list and try again.");
  }
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(h.Get(), &created, &exited, &kernel, &user)) return sysErr("read the process's times");
  if (ticks(created) != startTime) {
    return NewCodedError("process_changed",
                         "That process ID now belongs to another run of " + now + ". Refresh the list and try again.");
  }
  if (!TerminateProcess(h.Get(), 1)) return sysErr("end the process");
  return {};
}

namespace {

class windowsProcessControl final : public ProcessControl {
 public:
  base::Result<std::vector<Process>> Processes() override { return WinProcesses(); }
  base::Error KillProcess(std::uint32_t pid, std::string_view name, std::uint64_t startTime) override {
    return WinKillProcess(pid, name, startTime);
  }
  base::Result<std::vector<Service>> Services() override { return WinServices(); }
  base::Error ControlService(std::string_view name, std::string_view action, std::chrono::milliseconds limit) override {
    return WinControlService(name, action, limit);
  }
  base::Error SetStartType(std::string_view name, std::string_view startType) override {
    return WinSetStartType(name, startType);
  }
};

}  // namespace

std::shared_ptr<ProcessControl> NewWindowsProcessControl() { return std::make_shared<windowsProcessControl>(); }

}  // namespace fernlight::remotetools
