// The Windows side of start-up: standard handles, DPI, own path and host name, and
// the session's Windows collaborators (desktop window, elevation, installer,
// console interrupt). Tests derive from it to script the person's side.
#pragma once

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "cmd/kt-fernlight/startup/startup.h"

namespace fernlight::app {

// The process's arguments after its own path, from the command line.
std::vector<std::string> commandLineArgs();

// Writes to a standard handle. The program is a windowed one, so started from a
// console it has no standard handles of its own; it then borrows the parent's console
// for the few lines it prints (the version, flag errors).
class handleBuf final : public std::streambuf {
 public:
  explicit handleBuf(unsigned long which) : which_(which) {}
  ~handleBuf() override { sync(); }

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void* handle();

  unsigned long which_;
  bool attached_ = false;
  std::string buf_;
};

class consoleInterrupt;

class windowsStartup : public StartupPlatform {
 public:
  windowsStartup();
  ~windowsStartup() override;

  std::ostream& Out() override { return out_; }
  std::ostream& Err() override { return err_; }
  int RunChatWindow(std::span<const std::string> args) override;
  base::Result<std::shared_ptr<base::LogFile>> OpenLog(const std::string& path) override;
  void Init() override;
  std::string OwnPath() override;
  std::string HostName() override;
  base::Result<std::shared_ptr<UI>> NewUI(const base::Logger& log) override;
  MediaFactory Media(const base::Logger& log) override;
  std::shared_ptr<Elevator> NewElevator(const base::Logger& log, const std::string& ownPath,
                                        std::vector<std::string> extra) override;
  std::shared_ptr<Installer> NewInstaller(const base::Logger& log) override;
  base::Result<Identity> WhoAmI() override;
  OpenChatFunc OpenChat(const base::Logger& log, const std::string& ownPath) override;
  void RemoveChatData(base::Duration budget) override;
  base::Context WatchInterrupt(const base::Context& parent) override;
  void StopInterrupt() override;

 private:
  handleBuf outBuf_, errBuf_;
  std::ostream out_, err_;
  std::unique_ptr<consoleInterrupt> interrupt_;
};

}  // namespace fernlight::app
