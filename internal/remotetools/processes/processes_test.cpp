#include "internal/remotetools/processes/processes.h"

#include <gtest/gtest.h>

#include "internal/remotetools/protocol/errors.h"
#include "internal/remotetools/session_rig_test.h"

namespace fernlight::remotetools {
namespace {

using contract::Value;
using namespace std::chrono_literals;

ProcSample sample(std::uint32_t pid, std::uint64_t cpu) { return {Process{.PID = pid, .Name = "p.exe"}, cpu}; }

TEST(ProcessesTest, CPUShares) {
  // 500 ms between the snapshots is 5,000,000 units of 100 ns.
  constexpr std::int64_t kHalfSecond = 5'000'000;
  struct {
    const char* what;
    std::uint64_t before;  // 0: not in the first snapshot
    std::uint64_t now;
    std::uint32_t processors;
    double want;
  } cases[] = {
      {"two of eight processors fully", 1000, 1000 + 2 * kHalfSecond, 8, 25},
      {"one of one", 7, 7 + kHalfSecond, 1, 100},
      {"more than the computer has is capped", 0 + 1, 1 + 3 * kHalfSecond, 2, 100},
      {"a third of a processor of four", 10, 10 + kHalfSecond / 3, 4, 8.3},
      {"rounded half away from zero", 0 + 1, 1 + kHalfSecond / 400 * 3, 2, 0.4},  // 0.375 rounds to 0.4
      {"idle", 5, 5, 4, 0},
      {"time went down", 900, 100, 4, 0},
  };
  for (const auto& c : cases) {
    std::vector<ProcSample> before;
    if (c.before) before.push_back(sample(10, c.before));
    const auto got = CPUShares(before, {sample(10, c.now)}, kHalfSecond, c.processors);
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_DOUBLE_EQ(got[0].CPUPercent, c.want) << c.what;
  }
  // Started between the snapshots: 0; ended: not listed; the order is the second snapshot's.
  const auto got =
      CPUShares({sample(1, 0), sample(2, 0)}, {sample(3, 99999999), sample(1, kHalfSecond)}, kHalfSecond, 1);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].PID, 3u);
  EXPECT_EQ(got[0].CPUPercent, 0);
  EXPECT_EQ(got[1].PID, 1u);
  EXPECT_EQ(got[1].CPUPercent, 100);
  // No time elapsed: no share at all.
  EXPECT_EQ(CPUShares({sample(1, 0)}, {sample(1, 50)}, 0, 1)[0].CPUPercent, 0);
}

TEST(ProcessesTest, Names) {
  EXPECT_EQ(ServiceStateName(1), "stopped");
  EXPECT_EQ(ServiceStateName(2), "start_pending");
  EXPECT_EQ(ServiceStateName(4), "running");
  EXPECT_EQ(ServiceStateName(7), "paused");
  EXPECT_EQ(ServiceStateName(0), "unknown");
  EXPECT_EQ(ServiceStateName(8), "unknown");
  EXPECT_EQ(StartTypeName(0, true), "boot");
  EXPECT_EQ(StartTypeName(1, false), "system");
  EXPECT_EQ(StartTypeName(2, false), "automatic");
  EXPECT_EQ(StartTypeName(2, true), "automatic_delayed");
  EXPECT_EQ(StartTypeName(3, true), "manual");
  EXPECT_EQ(StartTypeName(4, false), "disabled");
  EXPECT_EQ(StartTypeName(5, false), "unknown");
}

struct procRig : sessionRig {
  procRig() {
    host.Rules.OwnPID = 777;
    procs->SetProcesses({
        {.PID = 4, .Name = "System"},
        {.PID = 0, .Name = "System Idle Process"},
        {.PID = 640, .Name = "lsass.exe", .StartTime = 11},
        {.PID = 777, .Name = "kt-fernlight.exe", .StartTime = 12},
        {.PID = 1200,
         .ParentPID = 640,
         .Name = "Notepad.exe",
         .User = "PC\\bob",
         .Path = "C:\\Windows\\notepad.exe",
         .MemoryBytes = 4096,
         .CPUPercent = 12.5,
         .StartTime = 13},
        {.PID = 1300, .Name = "calc.exe", .StartTime = 14},
    });
  }
};

TEST(ProcessesTest, ListIsSortedAndMarked) {
  procRig rig;
  const Value v = rig.call(R"({"op":"processes","id":3})");
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  const Value& list = at(data(v), "processes");
  EXPECT_EQ(names(list, "name"), (std::vector<std::string>{"calc.exe", "kt-fernlight.exe", "lsass.exe", "Notepad.exe",
                                                           "System", "System Idle Process"}));
  EXPECT_EQ(contract::Write(list.Elements()[3], {.sorted_keys = true}),
            R"({"cpuPercent":12.5,"critical":false,"memoryBytes":4096,"name":"Notepad.exe","parentPid":640,)"
            R"("path":"C:\\Windows\\notepad.exe","pid":1200,"user":"PC\\bob"})");
  // Memory the system would not give is unknown, not none.
  EXPECT_EQ(contract::Write(at(list.Elements()[0], "memoryBytes")), "null");
  std::vector<bool> critical;
  for (const Value& p : list.Elements()) critical.push_back(at(p, "critical").Bool());
  EXPECT_EQ(critical, (std::vector<bool>{false, true, true, false, true, true}));
}

TEST(ProcessesTest, Kill) {
  struct {
    const char* request;
    const char* code;
    const char* message;
  } cases[] = {
      {R"({"op":"kill","id":1,"pid":55,"name":"x.exe","confirm":true})", "not_found",
       "No process with that ID is running now."},
      {R"({"op":"kill","id":1,"pid":1200,"name":"calc.exe","confirm":true})", "process_changed",
       "That process ID now belongs to Notepad.exe, not calc.exe. Refresh the list and try again."},
      {R"({"op":"kill","id":1,"pid":4,"name":"system","confirm":true})", "critical_process",
       "This is part of Windows itself and cannot be ended."},
      {R"({"op":"kill","id":1,"pid":777,"name":"kt-fernlight.exe","confirm":true})", "critical_process",
       "This is the remote tools executor itself."},
      {R"({"op":"kill","id":1,"pid":640,"name":"LSASS.EXE","confirm":true})", "critical_process",
       "Windows needs this process. Ending it would stop or restart the computer."},
  };
  for (const auto& c : cases) {
    procRig rig;
    const Value v = rig.call(c.request);
    EXPECT_FALSE(ok(v)) << c.request;
    EXPECT_EQ(code(v), c.code) << c.request;
    EXPECT_EQ(text(v, "message"), c.message) << c.request;
    EXPECT_TRUE(rig.procs->Kills().empty()) << c.request;
  }

  procRig rig;
  const Value v = rig.call(R"({"op":"kill","id":9,"pid":1200,"name":"NOTEPAD.exe","confirm":true})");
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  EXPECT_EQ(contract::Write(data(v), {.sorted_keys = true}), R"({"name":"Notepad.exe","pid":1200})");
  // The host is told which process was listed, so that it ends no other.
  const auto kills = rig.procs->Kills();
  ASSERT_EQ(kills.size(), 1u);
  EXPECT_EQ(kills[0].pid, 1200u);
  EXPECT_EQ(kills[0].name, "Notepad.exe");
  EXPECT_EQ(kills[0].startTime, 13u);
  EXPECT_EQ(code(rig.call(R"({"op":"kill","id":9,"pid":1200,"name":"notepad.exe","confirm":true})")), "not_found");
}

TEST(ProcessesTest, FailuresCarryTheirCodes) {
  procRig rig;
  rig.procs->FailProcesses(NewSysError("snapshot", "", "Access is denied.", 5));
  Value v = rig.call(R"({"op":"processes","id":1})");
  EXPECT_EQ(code(v), "access_denied");
  EXPECT_EQ(text(v, "message"), "snapshot: Access is denied.");
  v = rig.call(R"({"op":"kill","id":2,"pid":1200,"name":"notepad.exe","confirm":true})");
  EXPECT_EQ(code(v), "access_denied");

  procRig other;
  other.procs->FailServices(NewSysError("open the service manager", "", std::string(2000, 'x'), 1));
  v = other.call(R"({"op":"services","id":1})");
  EXPECT_EQ(code(v), "failed");
  EXPECT_EQ(text(v, "message").size(), kMaxMessageBytes);
}

TEST(ProcessesTest, WithoutTheHostsOwnUnsupported) {
  FakeProcs p;
  FakeEventLog e;
  EXPECT_TRUE(p.ProcessControl::Processes().error().Is(ErrUnsupported));
  EXPECT_TRUE(p.ProcessControl::Services().error().Is(ErrUnsupported));
  EXPECT_TRUE(p.ProcessControl::KillProcess(1, "x", 0).Is(ErrUnsupported));
  EXPECT_TRUE(p.ProcessControl::ControlService("x", "start", 1s).Is(ErrUnsupported));
  EXPECT_TRUE(p.ProcessControl::SetStartType("x", "manual").Is(ErrUnsupported));
  EXPECT_TRUE(e.EventLogReader::QueryEvents({}).error().Is(ErrUnsupported));
  EXPECT_EQ(codeOf(p.ProcessControl::Processes().error()), "unsupported");
}

TEST(ServicesTest, ListIsSortedAndMarked) {
  sessionRig rig;
  rig.procs->SetServices({
      {.Name = "b",
       .DisplayName = "beta",
       .State = "running",
       .StartType = "automatic",
       .Account = "LocalSystem",
       .PID = 88},
      {.Name = "RpcSs", .DisplayName = "Alpha", .State = "running", .StartType = "automatic"},
      {.Name = "g", .DisplayName = "gamma"},
  });
  const Value v = rig.call(R"({"op":"services","id":2})");
  ASSERT_TRUE(ok(v));
  const Value& list = at(data(v), "services");
  EXPECT_EQ(names(list, "displayName"), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  EXPECT_EQ(contract::Write(list.Elements()[1], {.sorted_keys = true}),
            R"({"account":"LocalSystem","displayName":"beta","name":"b","pid":88,"protected":false,)"
            R"("startType":"automatic","state":"running"})");
  EXPECT_TRUE(at(list.Elements()[0], "protected").Bool());
  EXPECT_EQ(text(list.Elements()[2], "state"), "unknown");
  EXPECT_EQ(text(list.Elements()[2], "startType"), "unknown");
}

TEST(ServicesTest, ControlAndStartType) {
  sessionRig rig;
  // Starting a protected service is allowed; stopping, restarting or changing it is not.
  Value v = rig.call(R"({"op":"service_control","id":1,"name":"RpcSs","action":"start"})");
  ASSERT_TRUE(ok(v));
  EXPECT_EQ(contract::Write(data(v), {.sorted_keys = true}), R"({"action":"start","name":"RpcSs"})");
  for (const char* json : {
           R"({"op":"service_control","id":1,"name":"RpcSs","action":"stop","confirm":true})",
           R"({"op":"service_control","id":1,"name":"WinDefend","action":"restart","confirm":true})",
           R"({"op":"service_start_type","id":1,"name":"rpcss","startType":"automatic","confirm":true})",
       }) {
    v = rig.call(json);
    EXPECT_EQ(code(v), "protected_service") << json;
    EXPECT_FALSE(text(v, "message").empty()) << json;
  }
  EXPECT_EQ(
      text(rig.call(R"({"op":"service_control","id":1,"name":"RpcSs","action":"stop","confirm":true})"), "message"),
      "Windows cannot run without this service.");
  const auto controls = rig.procs->Controls();
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].name, "RpcSs");
  EXPECT_EQ(controls[0].limit, 60s);
  EXPECT_TRUE(rig.procs->StartTypes().empty());

  v = rig.call(R"({"op":"service_start_type","id":4,"name":"Spooler","startType":"automatic_delayed","confirm":true})");
  ASSERT_TRUE(ok(v));
  EXPECT_EQ(contract::Write(data(v), {.sorted_keys = true}), R"({"name":"Spooler","startType":"automatic_delayed"})");
  EXPECT_EQ(rig.procs->StartTypes(),
            (std::vector<std::pair<std::string, std::string>>{{"Spooler", "automatic_delayed"}}));

  rig.procs->FailControl(NewCodedError("disabled", "The service is disabled. Change its start type first."));
  v = rig.call(R"({"op":"service_control","id":5,"name":"Spooler","action":"start"})");
  EXPECT_EQ(code(v), "disabled");
  EXPECT_EQ(text(v, "message"), "The service is disabled. Change its start type first.");
  rig.procs->FailControl(NewSysError("open the service manager", "", "Access is denied.", 5));
  v = rig.call(R"({"op":"service_start_type","id":6,"name":"Spooler","startType":"manual","confirm":true})");
  EXPECT_EQ(code(v), "access_denied");
}

}  // namespace
}  // namespace fernlight::remotetools
