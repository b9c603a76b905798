// Processes, services and event logs of Windows, through the
// calls themselves and through a real session.
#include <windows.h>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/remotetools/protocol/errors.h"
#include "internal/remotetools/processes/procs_windows.h"
#include "internal/remotetools/session_rig_test.h"
#include "internal/win/owned_windows.h"
#include "internal/win/text_windows.h"

namespace fernlight::remotetools {
namespace {

using contract::Value;
using namespace std::chrono_literals;

// A cmd.exe that waits for a line on its input until the test lets it go.
struct waitingChild {
  waitingChild() {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    EXPECT_TRUE(CreatePipe(&read, &write, &sa, 0));
    input.Reset(write);
    win::Handle childEnd(read);
    SetHandleInformation(write, HANDLE_FLAG_INHERIT, 0);
    wchar_t dir[MAX_PATH];
    GetSystemDirectoryW(dir, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(dir) + L"\\cmd.exe\" /c set /p line=";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = childEnd.Get();
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    EXPECT_TRUE(
        CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        << GetLastError();
    process.Reset(pi.hProcess);
    CloseHandle(pi.hThread);
    pid = pi.dwProcessId;
  }
  ~waitingChild() {
    input.Reset();  // the end of its input lets it finish
    if (process) WaitForSingleObject(process.Get(), INFINITE);
  }
  bool alive() const { return WaitForSingleObject(process.Get(), 0) == WAIT_TIMEOUT; }

  win::Handle input;
  win::Handle process;
  DWORD pid = 0;
};

const Process* find(const std::vector<Process>& list, std::uint32_t pid) {
  for (const Process& p : list) {
    if (p.PID == pid) return &p;
  }
  return nullptr;
}

struct winRig : sessionRig {
  winRig() {
    host.Files = NewWindowsFileSystem();
    host.Processes = NewWindowsProcessControl();
    host.EventLogs = NewWindowsEventLogs();
    host.Rules.OwnPID = GetCurrentProcessId();
  }
};

TEST(ProcsWindowsTest, ProcessList) {
  waitingChild child;
  auto list = WinProcesses();
  ASSERT_TRUE(list) << list.error().Text();
  const Process* c = find(*list, child.pid);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(base::EqualFold(c->Name, "cmd.exe")) << c->Name;
  EXPECT_EQ(c->ParentPID, GetCurrentProcessId());
  EXPECT_TRUE(base::EqualFold(baseName(c->Path), "cmd.exe")) << c->Path;
  EXPECT_NE(c->StartTime, 0u);
  EXPECT_GE(c->CPUPercent, 0);
  EXPECT_LE(c->CPUPercent, 100);

  const Process* self = find(*list, GetCurrentProcessId());
  ASSERT_NE(self, nullptr);
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  EXPECT_TRUE(base::EqualFold(self->Path, win::ToUTF8(path))) << self->Path;
  ASSERT_TRUE(self->MemoryBytes);
  EXPECT_GT(*self->MemoryBytes, 0u);
  EXPECT_FALSE(self->User.empty());
}

TEST(ProcsWindowsTest, KillChecksTheNameAndStartTime) {
  waitingChild child;
  auto list = WinProcesses();
  ASSERT_TRUE(list) << list.error().Text();
  const Process* c = find(*list, child.pid);
  ASSERT_NE(c, nullptr);

  base::Error err = WinKillProcess(child.pid, "notepad.exe", c->StartTime);
  EXPECT_EQ(codeOf(err), "process_changed") << err.Text();
  EXPECT_TRUE(child.alive());
  err = WinKillProcess(child.pid, c->Name, c->StartTime + 1);
  EXPECT_EQ(codeOf(err), "process_changed") << err.Text();
  EXPECT_TRUE(child.alive());

  winRig rig;
  Value v = rig.call(R"({"op":"kill","id":2,"pid":)" + std::to_string(child.pid) +
                     R"(,"name":"notepad.exe","confirm":true})");
  EXPECT_EQ(code(v), "process_changed");
  EXPECT_TRUE(child.alive());
  v = rig.call(R"({"op":"kill","id":3,"pid":)" + std::to_string(GetCurrentProcessId()) + R"(,"name":")" + c->Name +
               R"(","confirm":true})");
  EXPECT_EQ(code(v), "process_changed");

  v = rig.call(R"({"op":"kill","id":4,"pid":)" + std::to_string(child.pid) + R"(,"name":"CMD.EXE","confirm":true})");
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  EXPECT_EQ(num(data(v), "pid"), child.pid);
  EXPECT_EQ(text(data(v), "name"), c->Name);
  ASSERT_EQ(WaitForSingleObject(child.process.Get(), INFINITE), WAIT_OBJECT_0);
  DWORD exit = 0;
  GetExitCodeProcess(child.process.Get(), &exit);
  EXPECT_EQ(exit, 1u);

  v = rig.call(R"({"op":"kill","id":5,"pid":)" + std::to_string(child.pid) + R"(,"name":"cmd.exe","confirm":true})");
  EXPECT_EQ(code(v), "not_found");
  // Our own process is never ended.
  v = rig.call(R"({"op":"kill","id":6,"pid":)" + std::to_string(GetCurrentProcessId()) + R"(,"name":")" +
               find(*list, GetCurrentProcessId())->Name + R"(","confirm":true})");
  EXPECT_EQ(code(v), "critical_process");
  EXPECT_EQ(text(v, "message"), "This is the remote tools executor itself.");
}

const Value* service(const Value& reply, std::string_view name) {
  for (const Value& s : at(data(reply), "services").Elements()) {
    if (base::EqualFold(text(s, "name"), name)) return &s;
  }
  return nullptr;
}

TEST(ProcsWindowsTest, Services) {
  winRig rig;
  Value v = rig.call(R"({"op":"services","id":1})");
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  EXPECT_GT(at(data(v), "services").Elements().size(), 3u);
  const Value* rpc = service(v, "RpcSs");
  ASSERT_NE(rpc, nullptr);
  EXPECT_TRUE(at(*rpc, "protected").Bool());
  const Value* wmi = service(v, "Winmgmt");
  ASSERT_NE(wmi, nullptr);
  EXPECT_FALSE(at(*wmi, "protected").Bool());
  EXPECT_NE(text(*wmi, "displayName"), "");
  EXPECT_NE(text(*wmi, "state"), "unknown");
  EXPECT_NE(text(*wmi, "startType"), "unknown");

  v = rig.call(R"({"op":"service_control","id":2,"name":"NoSuchServiceHere","action":"start"})");
  EXPECT_EQ(code(v), "not_found");
  EXPECT_EQ(text(v, "message"), "No service called NoSuchServiceHere.");
  v = rig.call(R"({"op":"service_start_type","id":3,"name":"NoSuchServiceHere","startType":"manual","confirm":true})");
  EXPECT_EQ(code(v), "not_found");
  EXPECT_EQ(WinControlService("Spooler", "pause", 1s).Text(), "unknown action");
  EXPECT_EQ(WinSetStartType("Spooler", "boot").Text(), "unknown start type");
}

bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

std::string stateOf(sessionRig& rig, std::string_view name, std::string_view key) {
  const Value v = rig.call(R"({"op":"services","id":9})");
  const Value* s = service(v, name);
  return s ? text(*s, key) : "missing";
}

// Spooler is a service of Wine's and of Windows that no test relies on.
TEST(ProcsWindowsTest, ServiceControlAndStartTypes) {
  if (underWine()) {
    // In a fresh prefix Wine's service manager is still starting its own
    // services (StartService then answers "database locked" at random), and
    // it knows no delayed automatic start ("Invalid level").
    GTEST_SKIP() << "changes services only on Windows";
  }
  winRig rig;
  const std::string before = stateOf(rig, "Spooler", "startType");
  ASSERT_NE(before, "missing");
  const auto call = [&](std::string_view json) { return rig.call(json); };

  Value v = call(R"({"op":"service_start_type","id":1,"name":"Spooler","startType":"disabled","confirm":true})");
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  EXPECT_EQ(stateOf(rig, "Spooler", "startType"), "disabled");
  v = call(R"({"op":"service_control","id":2,"name":"Spooler","action":"start"})");
  EXPECT_EQ(code(v), "disabled");
  EXPECT_EQ(text(v, "message"), "The service is disabled. Change its start type first.");

  v = call(R"({"op":"service_start_type","id":3,"name":"Spooler","startType":"automatic_delayed","confirm":true})");
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  EXPECT_EQ(stateOf(rig, "Spooler", "startType"), "automatic_delayed");
  v = call(R"({"op":"service_start_type","id":4,"name":"Spooler","startType":"automatic","confirm":true})");
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  EXPECT_EQ(stateOf(rig, "Spooler", "startType"), "automatic");
  v = call(R"({"op":"service_start_type","id":5,"name":"Spooler","startType":"manual","confirm":true})");
  ASSERT_TRUE(ok(v)) << contract::Write(v);

  for (const char* json : {
           R"({"op":"service_control","id":6,"name":"Spooler","action":"start"})",
           R"({"op":"service_control","id":7,"name":"Spooler","action":"start"})",  // already running
           R"({"op":"service_control","id":8,"name":"Spooler","action":"restart","confirm":true})",
       }) {
    v = call(json);
    ASSERT_TRUE(ok(v)) << json << contract::Write(v);
    EXPECT_EQ(stateOf(rig, "Spooler", "state"), "running") << json;
  }
  EXPECT_EQ(contract::Write(data(v), {.sorted_keys = true}), R"({"action":"restart","name":"Spooler"})");
  for (const char* json : {
           R"({"op":"service_control","id":9,"name":"Spooler","action":"stop","confirm":true})",
           R"({"op":"service_control","id":10,"name":"Spooler","action":"stop","confirm":true})",  // already stopped
       }) {
    v = call(json);
    ASSERT_TRUE(ok(v)) << json << contract::Write(v);
    EXPECT_EQ(stateOf(rig, "Spooler", "state"), "stopped") << json;
  }
  if (before != "manual") {
    EXPECT_TRUE(ok(call(R"({"op":"service_start_type","id":11,"name":"Spooler","startType":")" + before +
                        R"(","confirm":true})")));
  }
}

TEST(ProcsWindowsTest, EventLog) {
  winRig rig;
  Value v = rig.call(R"({"op":"events","id":1,"log":"System","pageSize":5})");
  if (underWine()) {
    // Wine keeps no event log: its EvtQuery is a stub that returns no query
    // and sets no error, which is answered as a failure, never as an empty log.
    EXPECT_FALSE(ok(v));
    EXPECT_EQ(code(v), "failed");
    EXPECT_EQ(text(v, "message"), "query the log System: the event log reader gave no query and no reason");
  } else {
    ASSERT_TRUE(ok(v)) << contract::Write(v);
    const auto& events = at(data(v), "events").Elements();
    EXPECT_LE(events.size(), 5u);
    for (std::size_t i = 1; i < events.size(); ++i) {
      EXPECT_GT(num(events[i - 1], "recordId"), num(events[i], "recordId"));  // newest first
    }
    for (const Value& e : events) EXPECT_FALSE(text(e, "time").empty());
  }
  // The Security log is not even asked for without admin.
  v = rig.call(R"({"op":"events","id":2,"log":"Security","pageSize":5})");
  EXPECT_EQ(code(v), "admin_only");
}

}  // namespace
}  // namespace fernlight::remotetools
