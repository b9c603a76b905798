// The Windows consoles with real shells: a command runs and its output
// streams back through the session, the console resizes, the exit code comes
// back, and closing ends everything the shell started.
#include "internal/remotetools/consoles/console_windows.h"

#include <windows.h>
// clang-format off
#include <tlhelp32.h>
// clang-format on

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

#include "internal/base/text.h"
#include "internal/base/thread.h"
#include "internal/remotetools/session_rig_test.h"
#include "internal/win/owned_windows.h"
#include "internal/win/text_windows.h"

namespace fernlight::remotetools {
namespace {

using contract::Value;
using namespace std::chrono_literals;

// Bounds against a hang only; every wait ends at its event.
constexpr auto kBound = 120s;

std::wstring systemFolder() {
  wchar_t buf[MAX_PATH + 1] = {};
  const UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
  return std::wstring(buf, n);
}

// Everything a console prints, read on a thread of its own until the end.
class outputOf {
 public:
  explicit outputOf(Console& c) : c_(c) {
    t_ = base::Thread("test console reader", [this] { run(); });
  }
  // The console must have been closed, or its shell ended.
  ~outputOf() { t_.Join(); }

  bool waitFor(std::string_view text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return out_.find(text) != std::string::npos; });
  }
  bool waitForEnd() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return ended_; });
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  void run() {
    char buf[4096];
    while (true) {
      auto n = c_.Read(buf, sizeof buf);
      std::lock_guard lock(mu_);
      if (!n) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      out_.append(buf, *n);
      cv_.notify_all();
    }
  }

  Console& c_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool ended_ = false;
  base::Thread t_;
};

// The ids of the running processes with this file name.
std::set<DWORD> processesNamed(std::wstring_view name) {
  std::set<DWORD> out;
  win::Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap.Get(), &e); more; more = Process32NextW(snap.Get(), &e)) {
    if (base::EqualFold(win::ToUTF8(e.szExeFile), win::ToUTF8(name))) out.insert(e.th32ProcessID);
  }
  return out;
}

// Handles to the pings a console's shell starts in the background: start
// returns once ping runs, and ping outlives it, a grandchild of the shell
// with no parent left.
std::vector<win::Handle> startPings(Console& c, outputOf& out) {
  const std::set<DWORD> before = processesNamed(L"ping.exe");
  std::vector<win::Handle> pings;
  if (!c.Write("start /b ping -n 100000 127.0.0.1 >NUL & echo started_%OS%\r")) return pings;
  if (!out.waitFor("started_Windows_NT")) return pings;
  for (DWORD pid : processesNamed(L"ping.exe")) {
    if (before.contains(pid)) continue;
    win::Handle h(OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (h) pings.push_back(std::move(h));
  }
  return pings;
}

struct mode {
  std::string name;
  std::function<base::Result<std::unique_ptr<Console>>()> start;
};

std::vector<mode> modes(const jobCalls& calls = systemJobCalls()) {
  std::vector<mode> out{{"plain pipes", [calls] { return startPipeConsole("cmd", calls); }}};
  if (pseudoConsoleUsable()) {
    out.push_back({"pseudo console", [calls] { return startConPTY("cmd", 80, 25, calls); }});
  }
  std::printf("consoles run here on: %s\n",
              pseudoConsoleUsable() ? "pseudo console and plain pipes" : "plain pipes only");
  return out;
}

TEST(ConsoleWindowsTest, ShellCommands) {
  const std::wstring s = systemFolder();
  auto cmd = shellCommand("cmd");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, L"\"" + s + L"\\cmd.exe\"");
  auto ps = shellCommand("powershell");
  ASSERT_TRUE(ps);
  EXPECT_EQ(*ps, L"\"" + s + L"\\WindowsPowerShell\\v1.0\\powershell.exe\" -NoLogo -NoProfile");
  auto bad = shellCommand("bash");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unknown shell");
}

TEST(ConsoleWindowsTest, EachModeRunsACommandAndReportsTheExitCode) {
  for (const auto& m : modes()) {
    SCOPED_TRACE(m.name);
    auto c = m.start();
    ASSERT_TRUE(c) << c.error().Text();
    outputOf out(**c);
    // The sum shows only in the shell's answer, never in the echo of the line.
    ASSERT_TRUE((*c)->Write("set /a 1234+4321\r"));
    EXPECT_TRUE(out.waitFor("5555")) << out.text();
    EXPECT_FALSE((*c)->Resize(100, 30)) << m.name;
    ASSERT_TRUE((*c)->Write("exit 3\r"));
    auto code = (*c)->Wait();
    ASSERT_TRUE(code) << code.error().Text();
    EXPECT_EQ(*code, 3u);
    EXPECT_TRUE(out.waitForEnd());
    if (m.name == "plain pipes") {
      EXPECT_EQ(out.text().rfind("This Windows has no pseudo console", 0), 0u) << out.text();
      EXPECT_NE(out.text().find("set /a 1234+4321\r\n"), std::string::npos) << out.text();  // the local echo
    }
    base::Ignore((*c)->Close(), "closing never fails");
  }
}

TEST(ConsoleWindowsTest, CloseEndsTheWholeProcessTree) {
  for (const auto& m : modes()) {
    SCOPED_TRACE(m.name);
    auto c = m.start();
    ASSERT_TRUE(c) << c.error().Text();
    outputOf out(**c);
    std::vector<win::Handle> pings = startPings(**c, out);
    ASSERT_FALSE(pings.empty()) << "no ping started: " << out.text();
    std::printf("%s: %zu ping process(es) running before close\n", m.name.c_str(), pings.size());
    EXPECT_FALSE((*c)->Close());
    EXPECT_TRUE(out.waitForEnd());
    auto code = (*c)->Wait();
    ASSERT_TRUE(code) << code.error().Text();
    EXPECT_EQ(*code, 1u);
    for (auto& h : pings) {
      EXPECT_EQ(WaitForSingleObject(h.Get(), DWORD(std::chrono::milliseconds(kBound).count())), WAIT_OBJECT_0);
    }
  }
}

// A job that will not end, as TerminateJobObject can fail: the copy of its
// handle kept here stands for whoever else holds one, so that closing the
// console's does not end it either.
class stubbornJob {
 public:
  jobCalls calls(bool processesEnd) {
    jobCalls c = systemJobCalls();
    c.endJob = [this](void* job) -> std::uint32_t {
      win::Handle copy;
      if (DuplicateHandle(GetCurrentProcess(), job, GetCurrentProcess(), copy.Put(), 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        std::lock_guard lock(mu_);
        kept_.push_back(std::move(copy));
      }
      return ERROR_ACCESS_DENIED;
    };
    if (!processesEnd) c.endProcess = [](void*) -> std::uint32_t { return ERROR_ACCESS_DENIED; };
    return c;
  }
  // Closing the last handle ends what is left in the job.
  std::size_t release() {
    std::lock_guard lock(mu_);
    return std::exchange(kept_, {}).size();
  }

 private:
  std::mutex mu_;
  std::vector<win::Handle> kept_;
};

TEST(ConsoleWindowsTest, AConsoleWhoseJobCannotBeEndedStillCloses) {
  struct testCase {
    std::string name;
    bool processesEnd;  // the processes the job lists can be ended one by one
  };
  for (const testCase& tc :
       {testCase{"its processes end one by one", true}, testCase{"nor can its processes", false}}) {
    stubbornJob job;
    for (const auto& m : modes(job.calls(tc.processesEnd))) {
      SCOPED_TRACE(m.name + ", " + tc.name);
      std::vector<win::Handle> pings;
      {
        auto c = m.start();
        ASSERT_TRUE(c) << c.error().Text();
        outputOf out(**c);
        pings = startPings(**c, out);
        ASSERT_FALSE(pings.empty()) << "no ping started: " << out.text();
        const base::Error err = (*c)->Close();
        ASSERT_TRUE(err) << "the failure is reported";
        std::printf("%s, %s: %s\n", m.name.c_str(), tc.name.c_str(), err.Text().c_str());
        EXPECT_NE(err.Text().find("end the console's processes"), std::string::npos) << err.Text();
        EXPECT_EQ(err.Text().find("still running") == std::string::npos, tc.processesEnd) << err.Text();
        // The output ends and the shell's end is reported even where its
        // grandchildren run on with the output pipe.
        EXPECT_TRUE(out.waitForEnd());
        auto code = (*c)->Wait();
        ASSERT_TRUE(code) << code.error().Text();
        EXPECT_EQ(*code, 1u);
        if (tc.processesEnd) {
          for (auto& h : pings) {
            EXPECT_EQ(WaitForSingleObject(h.Get(), DWORD(std::chrono::milliseconds(kBound).count())), WAIT_OBJECT_0);
          }
        } else if (m.name == "plain pipes") {
          // They still hold the pipes (a closing pseudo console may end its
          // processes on its own).
          for (auto& h : pings) EXPECT_EQ(WaitForSingleObject(h.Get(), 0), DWORD(WAIT_TIMEOUT)) << "ping ended";
        }
      }  // the console's own handle to the job goes with it
      EXPECT_EQ(job.release(), 1u);
      for (auto& h : pings) {
        EXPECT_EQ(WaitForSingleObject(h.Get(), DWORD(std::chrono::milliseconds(kBound).count())), WAIT_OBJECT_0);
      }
    }
  }
}

TEST(ConsoleWindowsTest, AWriteStuckOnAFullInputLetsACloseEndWhereTheJobCannotBeEnded) {
  // Plain pipes only: a pseudo console reads its input on its own, and its
  // close does not take the input's lock.
  stubbornJob job;
  std::vector<win::Handle> pings;
  {
    auto c = startPipeConsole("cmd", job.calls(false));
    ASSERT_TRUE(c) << c.error().Text();
    outputOf out(**c);
    pings = startPings(**c, out);
    ASSERT_FALSE(pings.empty()) << "no ping started: " << out.text();
    // The shell waits for a ping in the foreground and reads no input, and
    // the background ping holds the input open after the shell has ended.
    ASSERT_TRUE((*c)->Write("ping -n 100000 127.0.0.1 >NUL\r"));
    const std::string line(1 << 20, 'x');
    base::Result<std::size_t> written = 0;
    base::Thread writer("test console writer", [&] { written = (*c)->Write(line + "\r"); });
    // The echo goes out as the write begins.
    EXPECT_TRUE(out.waitFor(std::string(64, 'x'))) << out.text();
    EXPECT_TRUE((*c)->Close());
    writer.Join();
    EXPECT_FALSE(written) << "the stuck write gives up";
    EXPECT_TRUE(out.waitForEnd());
  }
  EXPECT_EQ(job.release(), 1u);
  for (auto& h : pings) {
    EXPECT_EQ(WaitForSingleObject(h.Get(), DWORD(std::chrono::milliseconds(kBound).count())), WAIT_OBJECT_0);
  }
}

TEST(ConsoleWindowsTest, PseudoConsoleClosesCleanly) {
  // Also where its shell cannot run (Wine): the output ends, the exit is
  // reported and every handle is let go.
  if (!hasPseudoConsole()) GTEST_SKIP() << "no CreatePseudoConsole here";
  auto c = startConPTY("cmd", 80, 25);
  ASSERT_TRUE(c) << c.error().Text();
  outputOf out(**c);
  EXPECT_FALSE((*c)->Close());
  EXPECT_FALSE((*c)->Close());  // once
  EXPECT_TRUE(out.waitForEnd());
  EXPECT_TRUE((*c)->Wait());
}

TEST(ConsoleWindowsTest, SessionConsoleStreamsResizesAndEnds) {
  sessionRig rig;
  rig.host.Consoles = NewWindowsConsoles();
  rig.host.Clock = base::RealClock();
  std::printf("the session's console runs on %s\n", pseudoConsoleUsable() ? "a pseudo console" : "plain pipes");
  const Value v = rig.call(R"({"op":"console_open","id":1,"shell":"cmd","cols":80,"rows":25})");
  ASSERT_TRUE(ok(v)) << contract::Write(v);
  const std::int64_t id = num(data(v), "consoleId");
  ASSERT_EQ(id, 1);

  const auto output = [&] {
    std::string all;
    for (const auto& r : rig.replies) {
      if (text(r.value, "type") == "console_output") all += text(r.value, "data");
    }
    return all;
  };
  const auto waitUntil = [&](const std::function<bool()>& done) {
    std::unique_lock lock(rig.mu);
    return rig.cv.wait_for(lock, kBound, done);
  };
  // Output may arrive at any moment, so these are handed over without
  // counting replies.
  const auto handle = [&](std::string_view json) { rig.session().Handle(json, false, 0); };
  handle(R"({"op":"console_input","consoleId":1,"data":"set /a 4321+1234\r"})");
  EXPECT_TRUE(waitUntil([&] { return output().find("5555") != std::string::npos; })) << output();
  handle(R"({"op":"console_resize","consoleId":1,"cols":120,"rows":40})");
  EXPECT_EQ(rig.logText().find("console operation failed"), std::string::npos) << rig.logText();
  handle(R"({"op":"console_input","consoleId":1,"data":"exit 4\r"})");
  ASSERT_TRUE(
      waitUntil([&] { return !rig.replies.empty() && text(rig.replies.back().value, "type") == "console_exit"; }));
  std::lock_guard lock(rig.mu);
  EXPECT_EQ(num(rig.replies.back().value, "exitCode"), 4);
}

}  // namespace
}  // namespace fernlight::remotetools
