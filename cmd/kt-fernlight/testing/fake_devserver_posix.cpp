#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "cmd/kt-fernlight/testing/fake_devserver.h"
#include "internal/contract/record.h"

extern char** environ;

namespace fernlight::app::testing {
namespace {

class nodeProcess final : public helperProcess {
 public:
  nodeProcess(pid_t pid, int port, std::string ca, std::string log)
      : pid_(pid), port_(port), ca_(std::move(ca)), log_(std::move(log)) {}
  ~nodeProcess() override {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  int Port() const override { return port_; }
  std::string CA() const override { return ca_; }
  std::string LogFile() const override { return log_; }

 private:
  pid_t pid_;
  int port_;
  std::string ca_, log_;
};

// Runs node with script and args; the first line it prints tells where it listens.
base::Result<std::unique_ptr<helperProcess>> startNode(const std::string& script, std::vector<std::string> args,
                                                       const std::string& log) {
  const std::string dir = kDevserverDir;
  int fds[2];
  if (pipe(fds) != 0) return base::Fail(base::NewError("pipe failed"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<std::string> argv = {"node", dir + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "node", &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return base::Fail(base::NewError("node could not be started"));
  }
  std::string line;
  // A safety limit for a broken set-up (the CA is made at start), not a pause.
  const int limitMs = 30000;
  while (line.find('\n') == std::string::npos) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, limitMs) <= 0) break;
    char buf[512];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, size_t(n));
  }
  close(fds[0]);
  auto stop = [&] {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  };
  std::int64_t port = 0;
  std::string ca;
  if (!contract::ReadRecord(line, contract::Fields().Int("port", &port).Text("ca", &ca)) || port <= 0) {
    stop();
    return base::Fail(base::NewError(script + " did not start: " + line));
  }
  return std::unique_ptr<helperProcess>(new nodeProcess(pid, int(port), ca, log));
}

bool ensured = [] {
  // The server's packages, installed from the lock file when missing.
  std::string cmd = std::string("bash ") + kDevserverDir + "/ensure.sh";
  return std::system(cmd.c_str()) == 0;
}();

}  // namespace

base::Result<std::unique_ptr<helperProcess>> startDevServer(const std::string& logFile) {
  if (!ensured) return base::Fail(base::NewError("the development server's packages are not installed"));
  return startNode("server.js", {"--log", logFile}, logFile);
}

base::Result<std::unique_ptr<helperProcess>> startConnectProxy(const std::string& logFile, const std::string& auth) {
  std::vector<std::string> args = {"--log", logFile};
  if (!auth.empty()) args.insert(args.end(), {"--auth", auth});
  return startNode("connect_proxy.js", args, logFile);
}

std::string testFolder(const std::string& name) {
  auto p = std::filesystem::temp_directory_path() / ("fl-link-" + std::to_string(getpid()) + "-" + name);
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p.string();
}

}  // namespace fernlight::app::testing
