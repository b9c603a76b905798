#include "cmd/kt-fernlight/startup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace fernlight::app {
namespace {

class fakeLogFile final : public base::LogFile {
 public:
  base::Error Write(std::string_view record) override {
    if (closed) return base::NewError("closed");
    records.emplace_back(record);
    return {};
  }
  base::Error Close() override {
    closed = true;
    return {};
  }
  std::vector<std::string> records;
  bool closed = false;
};

class fakePlatform final : public StartupPlatform {
 public:
  std::ostream& Out() override { return out; }
  std::ostream& Err() override { return err; }
  int RunChatWindow(std::span<const std::string> args) override {
    chatArgs.assign(args.begin(), args.end());
    chatCalled = true;
    return 2;
  }
  base::Result<std::shared_ptr<base::LogFile>> OpenLog(const std::string& path) override {
    openedLog = path;
    if (!logOpens) return base::Fail(base::NewError("open " + path + ": no such folder"));
    return std::shared_ptr<base::LogFile>(logFile);
  }
  void Init() override { initCalled = true; }
  std::string OwnPath() override { return ownPath; }
  std::string HostName() override { return "desk-1"; }

  std::ostringstream out, err;
  bool chatCalled = false, initCalled = false, logOpens = true;
  std::vector<std::string> chatArgs;
  std::string openedLog, ownPath = "C:\\Downloads\\VarnaskFernlight-123456.exe";
  std::shared_ptr<fakeLogFile> logFile = std::make_shared<fakeLogFile>();
};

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
  for (std::vector<std::string> args : {std::vector<std::string>{"-nosuch"}, {"-h"}, {"--help"}, {"-code"},
                                        {"-version=maybe"}}) {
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
  ASSERT_EQ(p.logFile->records.size(), 2u);
  const std::string& start = p.logFile->records[0];
  EXPECT_NE(start.find("level=INFO msg=\"Fernlight starting\" version=0.2.0 server=https://lab.test\n"),
            std::string::npos)
      << start;
  EXPECT_NE(p.logFile->records[1].find("msg=\"Fernlight finished\" exitCode=1"), std::string::npos);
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
  struct {
    std::vector<std::string> args;
    std::string ownPath, wantInErr;
  } cases[] = {
      {{}, "C:\\Downloads\\VarnaskFernlight-123456.exe", "support code 123456"},
      {{"-code", "654321"}, "C:\\Downloads\\VarnaskFernlight-123456.exe", "support code 654321"},
      {{"-handover", "h.json"}, "C:\\Downloads\\VarnaskFernlight-123456.exe", "no support code given"},
      {{}, "C:\\Downloads\\kt-fernlight.exe", "no support code given"},
      {{}, "", "no support code given"},
  };
  for (const auto& c : cases) {
    fakePlatform p;
    p.ownPath = c.ownPath;
    runWith(p, c.args);
    EXPECT_NE(p.err.str().find(c.wantInErr), std::string::npos) << p.err.str();
  }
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
