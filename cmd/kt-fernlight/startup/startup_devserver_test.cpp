// The whole program's start-up against the development server, natively: a session
// from the support code through consent to End, after which nothing that the
// program started is still running.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cmd/kt-fernlight/session/texts.h"
#include "cmd/kt-fernlight/startup/startup.h"
#include "cmd/kt-fernlight/testing/devserver_suite.h"
#include "cmd/kt-fernlight/testing/fake_startup.h"
#include "internal/base/select.h"
#include "internal/base/thread.h"

namespace fernlight::app {
namespace {

using namespace std::chrono_literals;

// The threads of this process, as the kernel lists them.
int processThreads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class StartupShutdown : public testing::devServerSuite {};

TEST_F(StartupShutdown, NoThreadOutlivesRun) {
  // Kept on purpose: the real clock's one timer thread lives as long as the
  // process. Started here, before the count, so that both counts hold it.
  { base::Timer warm(base::RealClock(), 1h); }
  const int threadsBefore = processThreads();
  const int ownedBefore = base::RunningThreads();

  testing::fakePlatform p;
  p.join = nullptr;  // the real HTTPS client
  p.ui->onConnected = [](const Actions& a) { a.End(); };
  const std::vector<std::string> args = {"-server",     "https://localhost:" + std::to_string(server_->Port()),
                                         "-code",       "123456",
                                         "-gateway-ca", server_->CA()};
  EXPECT_EQ(run(args, p), 0);
  EXPECT_GE(p.journal.find("ui.AskConsent: Dev Technician for Dev Support Ltd"), 0);
  EXPECT_EQ(p.journal.with("ui.Finish"), std::vector<std::string>{"ui.Finish: " + std::string(text::ENDED)});

  EXPECT_EQ(base::RunningThreads(), ownedBefore);
  // A joined thread may stay in the kernel's list for a moment after the join
  // returns; the bound is for that, not a measured time.
  auto limit = std::chrono::steady_clock::now() + 5s;
  while (processThreads() != threadsBefore && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(processThreads(), threadsBefore);
}

}  // namespace
}  // namespace fernlight::app
