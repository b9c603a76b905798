#include "cmd/kt-fernlight/startup/startup.h"

#include <gtest/gtest.h>

#include "cmd/kt-fernlight/testing/fake_startup.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace fernlight::app {
namespace {

using testing::fakePlatform;

int runWith(fakePlatform& p, std::vector<std::string> args) { return run(args, p); }

TEST(Startup, ChatChildOnlyAsFirstArgument) {
  fakePlatform p;
  EXPECT_EQ(runWith(p, {"-chat-window", "a", "b"}), 2);
  EXPECT_TRUE(p.chatCalled);
  EXPECT_EQ(p.chatArgs, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(p.openedLog.empty());
  EXPECT_TRUE(p.err.str().empty());

  fakePlatform q;
  EXPECT_EQ(runWith(q, {"-chat-window-x"}), 2);  // only the exact word selects the child
  EXPECT_FALSE(q.chatCalled);
  fakePlatform r;
  EXPECT_EQ(runWith(r, {"-log", "x.log", "-chat-window", "dir"}), 2);
  EXPECT_FALSE(r.chatCalled);
  EXPECT_TRUE(r.openedLog.empty());
}

TEST(Startup, FlagErrorsExitTwoWithUsage) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-nosuch"}, {"-h"}, {"--help"}, {"-code"}, {"-version=maybe"}}) {
    fakePlatform p;
    EXPECT_EQ(runWith(p, args), 2) << args[0];
    EXPECT_NE(p.err.str().find("Usage of kt-fernlight:"), std::string::npos) << args[0];
    EXPECT_NE(p.err.str().find("-gateway-ca"), std::string::npos);
    EXPECT_TRUE(p.out.str().empty());
  }
}

TEST(Startup, VersionPrintsAndOpensNoLog) {
  fakePlatform p;
  EXPECT_EQ(runWith(p, {"-version", "-log", "x.log"}), 0);
  EXPECT_EQ(p.out.str(), "0.2.0\n");
  EXPECT_TRUE(p.openedLog.empty());
  EXPECT_FALSE(p.initCalled);
  fakePlatform q;
  EXPECT_EQ(runWith(q, {"--version"}), 0);
  EXPECT_EQ(q.out.str(), "0.2.0\n");
}

TEST(Startup, LogRecordsStartAndFinish) {
  fakePlatform p;
  EXPECT_EQ(runWith(p, {"-log=fern.log", "-server", "https://lab.test"}), 1);
  EXPECT_EQ(p.openedLog, "fern.log");
  ASSERT_GE(p.logFile->records.size(), 2u);
  const std::string& start = p.logFile->records[0];
  EXPECT_NE(start.find("level=INFO msg=\"Fernlight starting\" version=0.2.0 server=https://lab.test\n"),
            std::string::npos)
      << start;
  EXPECT_NE(p.logFile->records.back().find("msg=\"Fernlight finished\" exitCode=1"), std::string::npos);
  EXPECT_TRUE(p.logFile->closed);
  EXPECT_TRUE(p.initCalled);
}

TEST(Startup, UnopenableLogLeavesLoggingOffSilently) {
  fakePlatform p;
  p.logOpens = false;
  EXPECT_EQ(runWith(p, {"-log", "/missing/dir/x.log"}), 1);
  EXPECT_EQ(p.err.str().find("missing"), std::string::npos);
  EXPECT_TRUE(p.logFile->records.empty());
}

TEST(Startup, UnusableExtraCertificateAuthorityExitsTwo) {
  const std::string path = ::testing::TempDir() + "/no-certificate.pem";
  {
    std::ofstream f(path);
    f << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  }
  for (std::string ca : {path, ::testing::TempDir() + "/missing-ca.pem"}) {
    fakePlatform p;
    EXPECT_EQ(runWith(p, {"-log", "x.log", "-gateway-ca", ca}), 2) << ca;
    ASSERT_EQ(p.logFile->records.size(), 2u);
    EXPECT_NE(p.logFile->records[1].find("level=ERROR msg=\"extra certificate authority not usable\" error="),
              std::string::npos)
        << p.logFile->records[1];
    EXPECT_TRUE(p.logFile->closed);
    EXPECT_EQ(p.err.str().find("support code"), std::string::npos);  // ends before the code is looked for
  }
  std::remove(path.c_str());
}

TEST(Startup, SupportCodeSources) {
  // A known code goes straight to the join; without one the window asks for it.
  struct {
    std::vector<std::string> args;
    std::string ownPath, want;
  } cases[] = {
      {{},
       "C:\\Downloads\\VarnaskFernlight-123456.exe",
       "join: https://lab.test/api/fernlight/join {\"code\":\"123456\""},
      {{"-code", "654321"},
       "C:\\Downloads\\VarnaskFernlight-123456.exe",
       "join: https://lab.test/api/fernlight/join {\"code\":\"654321\""},
      {{}, "C:\\Downloads\\kt-fernlight.exe", "ui.AskCode: "},
      {{}, "", "ui.AskCode: "},
  };
  for (const auto& c : cases) {
    fakePlatform p;
    p.ownPath = c.ownPath;
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"-server", "https://lab.test"});
    EXPECT_EQ(runWith(p, args), 1);
    EXPECT_GE(p.journal.find(c.want), 0) << c.want;
  }
}

TEST(Startup, JoinCarriesTheComputerNameAndVersion) {
  fakePlatform p;
  p.host = "  desk-7.lab ";
  EXPECT_EQ(runWith(p, {"-server", "https://lab.test/", "-code", "111222"}), 1);
  auto joins = p.journal.with("join: ");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_NE(joins[0].find(R"("computerName":"desk-7.lab")"), std::string::npos) << joins[0];
  EXPECT_NE(joins[0].find(R"("programVersion":"0.2.0")"), std::string::npos) << joins[0];

  fakePlatform q;
  q.host = "b\xc3\xbcro";
  runWith(q, {"-server", "https://lab.test", "-code", "111222"});
  EXPECT_NE(q.journal.with("join: ")[0].find(R"("computerName":"")"), std::string::npos);
}

TEST(Startup, SessionEndsInOrder) {
  fakePlatform p;
  EXPECT_EQ(runWith(p, {"-server", "https://lab.test", "-code", "111222", "-log", "x.log"}), 1);
  const std::vector<std::string> want = {
      "interrupt.Watch",
      "ui.Status: Connecting to your IT support...",
      "join: https://lab.test/api/fernlight/join ",
      "ui.Finish: Fernlight could not reach your IT support. Check this computer is online, then open Fernlight again.",
      "chat.Remove: 5",
      "interrupt.Stop"};
  auto all = p.journal.all();
  ASSERT_EQ(all.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(all[i].rfind(want[i], 0), 0u) << all[i];
  ASSERT_GE(p.logFile->records.size(), 2u);
  EXPECT_NE(p.logFile->records.back().find("msg=\"Fernlight finished\" exitCode=1"), std::string::npos);
  EXPECT_TRUE(p.logFile->closed);
}

TEST(Startup, WindowThatCannotOpenEndsWithOne) {
  fakePlatform p;
  p.uiErr = base::NewError("no desktop in this session");
  EXPECT_EQ(runWith(p, {"-log", "x.log", "-code", "123456"}), 1);
  EXPECT_EQ(p.err.str(), "Quenvo Fernlight: no desktop in this session\n");
  ASSERT_EQ(p.logFile->records.size(), 2u);
  EXPECT_NE(p.logFile->records[1].find("level=ERROR msg=\"no user interface\" error=\"no desktop in this session\""),
            std::string::npos)
      << p.logFile->records[1];
  EXPECT_TRUE(p.logFile->closed);
  EXPECT_TRUE(p.journal.with("join: ").empty());
}

TEST(Startup, UnreadableHandoverExitsTwo) {
  const std::string path = ::testing::TempDir() + "/kvt-handover-unreadable.json";
  {
    std::ofstream f(path);
    f << "{\"sessionId\": 3}";
  }
  for (std::string h : {path, ::testing::TempDir() + "/kvt-handover-missing.json"}) {
    fakePlatform p;
    EXPECT_EQ(runWith(p, {"-log", "x.log", "-handover", h}), 2) << h;
    ASSERT_EQ(p.logFile->records.size(), 2u);
    EXPECT_NE(p.logFile->records[1].find("level=ERROR msg=\"handover could not be read\" error="), std::string::npos)
        << p.logFile->records[1];
    EXPECT_TRUE(p.logFile->closed);
    EXPECT_TRUE(p.journal.all().empty());  // no window
  }
  std::remove(path.c_str());
}

TEST(Startup, ElevatorAndInstallerWiring) {
  fakePlatform p;
  p.ownPath = "C:\\Downloads\\kt-fernlight.exe";
  runWith(p, {"-log", "C:\\l.log", "-server", "https://lab.test"});
  EXPECT_EQ(p.elevatorPath, p.ownPath);
  EXPECT_EQ(p.elevatorExtra, (std::vector<std::string>{"-log", "C:\\l.log"}));
  EXPECT_EQ(p.installerMade, distribution != "store");
}

TEST(Startup, ComputerNameAndExtraArgs) {
  EXPECT_EQ(computerName("  DESK-01.lab_x  "), "DESK-01.lab_x");
  EXPECT_EQ(computerName(std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_EQ(computerName(std::string(65, 'a')), "");
  EXPECT_EQ(computerName("b\xc3\xbcro"), "");
  EXPECT_EQ(computerName("a/b"), "");
  EXPECT_EQ(computerName(""), "");

  Flags f;
  EXPECT_TRUE(extraArgs(f).empty());
  f.log = "C:\\l.log";
  f.gatewayCA = "ca.pem";
  f.server = "https://x";
  f.code = "123456";
  EXPECT_EQ(extraArgs(f), (std::vector<std::string>{"-gateway-ca", "ca.pem", "-log", "C:\\l.log"}));
}

}  // namespace
}  // namespace fernlight::app
