// A start-up platform for tests: it records what start-up asked of it in a
// journal, gives a scripted UI, and by default answers every join as if the
// server could not be reached (set join to null for the real HTTPS client).
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/kt-fernlight/testing/fake_ui.h"
#include "cmd/kt-fernlight/startup/startup.h"
#include "cmd/kt-fernlight/startup/unavailable_media.h"

namespace fernlight::app::testing {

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
  std::string HostName() override { return host; }

  base::Result<std::shared_ptr<UI>> NewUI(const base::Logger&) override {
    if (uiErr) return base::Fail(uiErr);
    return std::shared_ptr<UI>(ui);
  }
  MediaFactory Media(const base::Logger&) override { return unavailableMedia(base::Logger()); }
  std::shared_ptr<Elevator> NewElevator(const base::Logger&, const std::string& own,
                                        std::vector<std::string> extra) override {
    elevatorPath = own;
    elevatorExtra = std::move(extra);
    return nullptr;
  }
  std::shared_ptr<Installer> NewInstaller(const base::Logger&) override {
    installerMade = true;
    return nullptr;
  }
  base::Result<Identity> WhoAmI() override { return Identity{1, "S-1-5-21-1"}; }
  base::Context WatchInterrupt(const base::Context& parent) override {
    journal.add("interrupt.Watch");
    return parent;
  }
  void StopInterrupt() override { journal.add("interrupt.Stop"); }
  void RemoveChatData(base::Duration budget) override {
    journal.add("chat.Remove: " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(budget).count()));
  }
  std::shared_ptr<httpClient> JoinClient(const TLSConfig& tls) override {
    return join ? join : StartupPlatform::JoinClient(tls);
  }

  // Records every join and answers that the server cannot be reached.
  struct recordingClient final : httpClient {
    explicit recordingClient(testing::journal& j) : j(j) {}
    base::Result<httpResponse> Do(const base::Context&, const httpRequest& req, std::size_t) override {
      j.add("join: " + req.url + " " + req.body);
      return base::Fail(base::NewError("dial tcp: connection refused"));
    }
    testing::journal& j;
  };

  testing::journal journal;
  std::shared_ptr<scriptedUI> ui = std::make_shared<scriptedUI>(journal);
  base::Error uiErr;
  std::shared_ptr<recordingClient> join = std::make_shared<recordingClient>(journal);
  std::string host = "desk-1";
  std::string elevatorPath;
  std::vector<std::string> elevatorExtra;
  bool installerMade = false;

  std::ostringstream out, err;
  bool chatCalled = false, initCalled = false, logOpens = true;
  std::vector<std::string> chatArgs;
  std::string openedLog, ownPath = "C:\\Downloads\\VarnaskFernlight-123456.exe";
  std::shared_ptr<fakeLogFile> logFile = std::make_shared<fakeLogFile>();
};

}  // namespace fernlight::app::testing
