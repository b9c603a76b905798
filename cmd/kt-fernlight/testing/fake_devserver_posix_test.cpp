// The development server and its CONNECT proxy end with the process that started
// them, also when that process is killed without a chance to stop them: started
// through the test programs' own code and through the scripts' start.sh.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/kt-fernlight/testing/fake_devserver.h"

extern char** environ;

namespace fernlight::app::testing {

// The child program the test starts the servers from (made by the build).
extern const char kDevserverChild[];

namespace {

using namespace std::chrono_literals;

// The parent process id and state of pid from /proc; false when it is gone.
bool procState(pid_t pid, pid_t& parent, char& state) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  std::size_t end = line.rfind(')');  // the command name may hold anything
  if (end == std::string::npos) return false;
  std::istringstream rest(line.substr(end + 1));
  rest >> state >> parent;
  return bool(rest);
}

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name), pp = 0;
    char state = 0;
    if (procState(pid, pp, state) && pp == parent) out.push_back(pid);
  }
  return out;
}

// Gone, or a zombie that whoever took it over has not reaped yet.
bool ended(pid_t pid) {
  pid_t parent = 0;
  char state = 0;
  return !procState(pid, parent, state) || state == 'Z' || state == 'X';
}

// A helper process with its standard output on a pipe that the test reads, and
// its standard input on one that the test holds open.
struct helper {
  pid_t pid = -1;
  int out = -1, in = -1;
  ~helper() {
    if (out >= 0) close(out);
    if (in >= 0) close(in);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  bool start(std::vector<std::string> argv) {
    int fds[2], ins[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    if (pipe2(ins, O_CLOEXEC) != 0) {
      close(fds[0]);
      close(fds[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, ins[0], STDIN_FILENO);
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    int rc = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    close(ins[0]);
    out = fds[0];
    in = ins[1];
    if (rc != 0) pid = -1;
    return rc == 0;
  }
  // Everything the helper printed up to "ready"; the helper blocks afterwards.
  std::string waitReady() {
    std::string got;
    char buf[256];
    while (got.find("ready\n") == std::string::npos) {
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, std::size_t(n));
    }
    return got;
  }
  void killHard() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

TEST(DevServerLifetime, EndsWhenItsStarterIsKilled) {
  const std::string dir = testFolder("orphan");
  const std::string devserver = kDevserverDir;
  // The scripts' way: start.sh's devserver_start in a shell that then waits on
  // its own standard output's reader (the builtin read starts no process).
  auto viaScript = [&](const std::string& script, const std::string& name) {
    return std::vector<std::string>{"bash",
                                    "-c",
                                    "work=$1; pids=(); fail() { echo \"FAIL: $*\"; exit 1; }; . \"$2/start.sh\"; "
                                    "devserver_start " +
                                        name + " \"$2/" + script + "\" --log \"$1/" + name +
                                        ".log\"; echo ready; read -r _",
                                    "bash",
                                    dir,
                                    devserver};
  };
  struct {
    std::string name;
    std::vector<std::string> argv;
  } cases[] = {
      {"development server, test program", {kDevserverChild, "devserver", dir + "/a.log"}},
      {"CONNECT proxy, test program", {kDevserverChild, "proxy", dir + "/b.log"}},
      {"development server, start.sh", viaScript("server.js", "devserver")},
      {"CONNECT proxy, start.sh", viaScript("connect_proxy.js", "proxy")},
  };
  for (auto& c : cases) {
    helper h;
    ASSERT_TRUE(h.start(c.argv)) << c.name;
    std::string said = h.waitReady();
    ASSERT_NE(said.find("ready\n"), std::string::npos) << c.name << ": " << said;
    std::vector<pid_t> servers = childrenOf(h.pid);
    ASSERT_EQ(servers.size(), 1u) << c.name;
    const pid_t server = servers[0];
    ASSERT_FALSE(ended(server)) << c.name;

    h.killHard();
    // A bound for a broken set-up, not a measured time: the server looks for its
    // parent a few times a second.
    auto limit = std::chrono::steady_clock::now() + 10s;
    while (!ended(server) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(ended(server)) << c.name << ": the server outlived the process that started it";
    if (!ended(server)) kill(server, SIGTERM);  // ours: it was started for this test
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace fernlight::app::testing
