// The Windows start-up wired as the program wires it (trust, the join client,
// the gateway dialler, whoAmI, the console interrupt), with a scripted window,
// against the development server that the test script started.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cmd/kt-fernlight/testing/fake_devserver.h"
#include "cmd/kt-fernlight/testing/fake_ui.h"
#include "cmd/kt-fernlight/session/program.h"
#include "cmd/kt-fernlight/startup/startup_windows.h"
#include "internal/base/select.h"
#include "internal/base/thread.h"

namespace fernlight::app {
namespace {

class scriptedStartup final : public windowsStartup {
 public:
  base::Result<std::shared_ptr<UI>> NewUI(const base::Logger&) override { return std::shared_ptr<UI>(ui); }

  testing::journal j;
  std::shared_ptr<testing::scriptedUI> ui = std::make_shared<testing::scriptedUI>(j);
};

TEST(WindowsStartup, NoErrorBoxesFromDrives) {
  SetErrorMode(0);
  { windowsStartup p; }
  EXPECT_EQ(GetErrorMode() & (SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX),
            UINT(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX));
}

TEST(WindowsStartup, ConsentThenEnd) {
  auto server = testing::startDevServer("");
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  scriptedStartup p;
  p.ui->onConnected = [](const Actions& a) { a.End(); };
  const std::vector<std::string> args = {"-server",     "https://localhost:" + std::to_string((*server)->Port()),
                                         "-code",       "123456",
                                         "-gateway-ca", (*server)->CA()};
  EXPECT_EQ(run(args, p), 0);
  EXPECT_GE(p.j.find("ui.AskConsent: Dev Technician for Dev Support Ltd"), 0);
  EXPECT_EQ(p.j.with("ui.Finish"), std::vector<std::string>{"ui.Finish: " + std::string(text::ENDED)});
}

// The threads of this process, from a Toolhelp snapshot of the system's threads.
int processThreads() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  const DWORD self = GetCurrentProcessId();
  int n = 0;
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e)) {
    if (e.th32OwnerProcessID == self) ++n;
  }
  CloseHandle(snap);
  return n;
}

TEST(WindowsStartup, NoThreadOutlivesRun) {
  auto server = testing::startDevServer("");
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  // Kept on purpose: the real clock's one timer thread lives as long as the
  // process. Started here, before the count, so that both counts hold it.
  { base::Timer warm(base::RealClock(), std::chrono::hours(1)); }
  const int threadsBefore = processThreads();
  ASSERT_GT(threadsBefore, 0);
  const int ownedBefore = base::RunningThreads();
  {
    scriptedStartup p;
    p.ui->onConnected = [](const Actions& a) { a.End(); };
    const std::vector<std::string> args = {"-server",     "https://localhost:" + std::to_string((*server)->Port()),
                                           "-code",       "123456",
                                           "-gateway-ca", (*server)->CA()};
    EXPECT_EQ(run(args, p), 0);
    EXPECT_EQ(p.j.with("ui.Finish"), std::vector<std::string>{"ui.Finish: " + std::string(text::ENDED)});
  }
  EXPECT_EQ(base::RunningThreads(), ownedBefore);
  // A joined thread may stay in the snapshot for a moment after the join
  // returns; the bound is for that, not a measured time.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (processThreads() != threadsBefore && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(processThreads(), threadsBefore);
}

TEST(WindowsStartup, ServerUnreachable) {
  scriptedStartup p;
  EXPECT_EQ(run(std::vector<std::string>{"-server", "https://localhost:1", "-code", "123456"}, p), 1);
  EXPECT_EQ(p.j.with("ui.Finish"), std::vector<std::string>{"ui.Finish: " + std::string(text::REACH)});
}

}  // namespace
}  // namespace fernlight::app
